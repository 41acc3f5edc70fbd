// Made by desktop/app/context/gen_contract.mjs from the command declarations in
// desktop/app/include/app/contract.h; not edited by hand.
// The argument object and the answer of every command the page may call, and the types they use.

export interface AccountStatus {
  signedIn: boolean;
  person: Person | null;
  online: boolean;
  offlineMode: boolean;
  serverReachable: boolean;
  tokenStore: TokenStoreKind;
  issuer: string;
  deviceId: string;
}

export interface AgeRating {
  system: string;
  rating: number;
  descriptors: string[];
}

export interface AvailableUpdate {
  version: string;
  notes: string;
  pubDate: string;
  size: number;
  channel: LauncherChannel;
  mandatory: boolean;
  method: InstallMethod;
  ready: boolean;
}

export interface Backup {
  id: string;
  createdAt: string;
  reason: string;
  size: number;
}

export interface Cached<T> {
  data: T;
  offline: boolean;
  cachedAt: string | null;
}

export type Channel = "stable" | "beta";

export interface ChannelBuild {
  channel: GameChannel;
  buildId: string;
  version: string;
}

export interface CloudSaves {
  enabled: boolean;
  unity: UnityNames | null;
  platforms: Record<string, SaveLocation>;
}

export interface CommandError {
  code: string;
  message: string;
}

export type ConflictResolution = "keep_local" | "keep_cloud" | "keep_both";

export type GameChannel = "stable" | "beta" | "internal";

export interface GameDetail {
  id: string;
  slug: string;
  title: string;
  short: string;
  descriptionMd: string;
  media: Media[];
  ageRating: AgeRating;
  systemRequirements: Record<string, PlatformRequirements>;
  platforms: string[];
  price: Price;
  releasedAt: string | null;
  cloudSaves: CloudSaves;
}

export interface GameRef {
  id: string;
  slug: string;
  title: string;
}

export interface GameSummary {
  id: string;
  slug: string;
  title: string;
  short: string;
  capsuleUrl: string | null;
  iconUrl: string | null;
  platforms: string[];
  price: Price;
  releasedAt: string | null;
}

export type InstallMethod = "appimage" | "package-manager" | "windows-installer" | "macos-app" | "unsupported";

export interface InstalledGame {
  gameSlug: string;
  library: string;
  dir: string;
  buildId: string;
  version: string;
  channel: GameChannel;
  platform: Platform;
  installedAt: number;
  sizeBytes: number;
  launchExe: string;
}

export interface Job {
  id: number;
  kind: JobKind;
  gameSlug: string;
  library: string;
  channel: GameChannel;
  platform: Platform;
  status: JobStatus;
  buildId: string;
  error: JobError | null;
  report: unknown | null;
  progress: ProgressSnapshot | null;
}

export interface JobError {
  code: string;
  message: string;
}

export type JobKind = "install" | "update" | "repair" | "uninstall";

export type JobStatus = "queued" | "running" | "paused" | "done" | "failed" | "cancelled";

export interface LaunchOptions {
  extraArgs: string;
  env: Record<string, string>;
  skipCloudSaves: boolean;
}

export interface LaunchResult {
  sessionId: string;
  offline: boolean;
  saves: SyncDisabled | SyncOffline | SyncUpToDate | SyncDownloaded | SyncUploaded | SyncQueued | SyncConflict | SyncKeptBoth | null;
  savesError: CommandError | null;
  playtimeError?: CommandError | null;
}

export type LauncherChannel = "stable" | "beta";

export interface LibraryEntry {
  game: LibraryGame;
  ownership: Ownership | null;
  channels: Record<string, ChannelBuild[]>;
  playtime: Playtime;
  cloudSaves: boolean;
}

export interface LibraryFolder {
  path: string;
  isDefault: boolean;
  availableBytes: number | null;
  totalBytes: number | null;
  games: number;
  notAnswering?: boolean | null;
}

export interface LibraryGame {
  id: string;
  slug: string;
  title: string;
  iconUrl: string | null;
  capsuleUrl: string | null;
}

export interface LibraryResponse {
  items: LibraryEntry[];
}

export interface Me {
  sub: string;
  name: string;
  email: string;
  publisherOrgs: PublisherOrg[];
}

export interface Media {
  id: string;
  kind: MediaKind;
  url: string;
  altText: string;
  captionsUrl: string | null;
}

export type MediaKind = "screenshot" | "trailer" | "capsule" | "icon" | "other";

export interface NewsItem {
  id: string;
  gameId: string;
  title: string;
  bodyMd: string;
  publishedAt: string | null;
  read: boolean;
}

export interface NewsList {
  items: NewsItem[];
  unread: number;
  offline: boolean;
  cachedAt: string | null;
}

export interface NewsPost {
  id: string;
  gameId: string;
  title: string;
  bodyMd: string;
  publishedAt: string | null;
}

export interface Ownership {
  source: OwnershipSource;
  acquiredAt: string;
  betaAccess: boolean;
}

export interface OwnershipResponse {
  game: GameRef;
  source: OwnershipSource;
  acquiredAt: string;
}

export type OwnershipSource = "claim" | "key" | "grant" | "purchase" | "other";

export interface Page<T> {
  items: T[];
  nextCursor: string | null;
}

export interface Person {
  sub: string;
  name: string | null;
  email: string | null;
}

export interface Ping {
  area: string;
  version: string;
}

export type Platform = "linux-x64" | "windows-x64" | "macos-arm64" | "macos-x64";

export interface PlatformRequirements {
  minimum: Requirements;
  recommended: Requirements;
}

export interface Playtime {
  totalSeconds: number;
  lastPlayedAt: string | null;
}

export interface PlaytimeSession {
  id: string;
  gameId: string;
  startedAt: string;
  endedAt: string;
  deviceId: string;
}

export interface PlaytimeSummary {
  totalSeconds: number;
  lastPlayedAt: string | null;
  unsyncedSeconds: number;
  unsyncedSessions: number;
  runningSince: string | null;
  recent: PlaytimeSession[];
}

export interface Price {
  model: PriceModel;
  display: string;
}

export type PriceModel = "free" | "test-paid" | "other";

export type ProgressPhase = "preparing" | "downloading" | "verifying" | "installing" | "uninstalling";

export interface ProgressSnapshot {
  phase: ProgressPhase;
  bytesDone: number;
  bytesTotal: number;
  bytesPerSecond: number;
  etaSeconds: number | null;
}

export interface PublisherOrg {
  id: string;
  name: string;
  role: string;
}

export interface Requirements {
  os: string;
  cpu: string;
  memoryMb: number;
  gpu: string;
  storageMb: number;
}

export interface RunningGame {
  gameSlug: string;
  sessionId: string;
  pid: number;
  startedAt: string;
}

export interface SaveConflictInfo {
  slot: string;
  local: SaveSide;
  cloud: SaveSide;
  detectedAt: string;
  cloudHead: SaveRevision;
}

export interface SaveLocation {
  root: string;
  include: string[];
  exclude: string[];
}

export interface SaveRevision {
  id: string;
  slot: string;
  parentId: string | null;
  sha256: string;
  size: number;
  deviceName: string;
  createdAt: string;
}

export interface SaveSide {
  time: string | null;
  deviceName: string;
  size: number;
  revisionId: string | null;
}

export interface SavesStatus {
  enabled: boolean;
  root: string | null;
  slot: string;
  baseRevisionId: string | null;
  syncedAt: string | null;
  localChanged: boolean;
  localFiles: number;
  localSize: number;
  localModifiedAt: string | null;
  queuedAt: string | null;
  conflict: SaveConflictInfo | null;
  lastError: string | null;
  backups: number;
  lastErrorCode?: string | null;
  noSaveFolder?: boolean | null;
}

export interface Settings {
  schemaVersion: number;
  theme: Theme;
  libraryDir: string | null;
  updateChannel: Channel;
  checkForUpdates: boolean;
  downloadLimitKib: number | null;
  downloadConnections: number;
  closeToTray: boolean;
  [key: string]: unknown;
}

export interface SyncConflict {
  kind: "conflict";
  conflict: SaveConflictInfo;
}

export interface SyncDisabled {
  kind: "disabled";
}

export interface SyncDownloaded {
  kind: "downloaded";
  revisionId: string;
  backup: Backup | null;
}

export interface SyncKeptBoth {
  kind: "kept-both";
  localSlot: string;
  localRevisionId: string;
  revisionId: string;
  backup: Backup | null;
}

export interface SyncOffline {
  kind: "offline";
}

export interface SyncQueued {
  kind: "queued";
}

export interface SyncUpToDate {
  kind: "up-to-date";
}

export interface SyncUploaded {
  kind: "uploaded";
  revisionId: string;
}

export type Theme = "system" | "light" | "dark";

export type TokenStoreKind = "keychain" | "encrypted-file" | "memory";

export interface UnityNames {
  company: string;
  product: string;
}

export interface UpdateSettings {
  checkForUpdates: boolean;
  channel: Channel;
}

export interface UpdateStatus {
  currentVersion: string;
  method: InstallMethod;
  available: AvailableUpdate | null;
}

/** Every command the page may call, by identifier: its argument object and its answer. */
export interface Commands {
  "plugin:account|ping": { args: Record<string, never>; result: Ping };
  "plugin:account|sign_in": { args: Record<string, never>; result: Person };
  "plugin:account|cancel_sign_in": { args: Record<string, never>; result: null };
  "plugin:account|sign_out": { args: Record<string, never>; result: null };
  "plugin:account|status": { args: { askServer?: boolean | null }; result: AccountStatus };
  "plugin:account|set_offline_mode": { args: { on: boolean }; result: AccountStatus };
  "plugin:account|me": { args: Record<string, never>; result: Cached<Me> };
  "plugin:account|store_games": { args: { cursor?: string | null }; result: Cached<Page<GameSummary>> };
  "plugin:account|game": { args: { slug: string }; result: Cached<GameDetail> };
  "plugin:account|news": { args: { slug: string; cursor?: string | null }; result: Cached<Page<NewsPost>> };
  "plugin:account|library": { args: Record<string, never>; result: Cached<LibraryResponse> };
  "plugin:account|claim": { args: { slug: string }; result: OwnershipResponse };
  "plugin:downloads|ping": { args: Record<string, never>; result: Ping };
  "plugin:downloads|list_libraries": { args: Record<string, never>; result: LibraryFolder[] };
  "plugin:downloads|add_library": { args: { path: string }; result: LibraryFolder[] };
  "plugin:downloads|remove_library": { args: { path: string }; result: LibraryFolder[] };
  "plugin:downloads|queue": { args: Record<string, never>; result: Job[] };
  "plugin:downloads|enqueue_install": { args: { gameSlug: string; library?: string | null; channel?: GameChannel | null }; result: Job };
  "plugin:downloads|enqueue_update": { args: { gameSlug: string; channel?: GameChannel | null }; result: Job };
  "plugin:downloads|enqueue_repair": { args: { gameSlug: string }; result: Job };
  "plugin:downloads|enqueue_uninstall": { args: { gameSlug: string }; result: Job };
  "plugin:downloads|pause": { args: { id: number }; result: null };
  "plugin:downloads|resume": { args: { id: number }; result: null };
  "plugin:downloads|cancel": { args: { id: number }; result: null };
  "plugin:downloads|move_job": { args: { id: number; position: number }; result: null };
  "plugin:downloads|set_bandwidth_limit": { args: { kibPerSecond?: number | null }; result: null };
  "plugin:downloads|installed_games": { args: Record<string, never>; result: InstalledGame[] };
  "plugin:play|ping": { args: Record<string, never>; result: Ping };
  "plugin:play|launch": { args: { gameSlug: string }; result: LaunchResult };
  "plugin:play|running": { args: Record<string, never>; result: RunningGame[] };
  "plugin:play|force_stop": { args: { gameSlug: string; confirm: boolean }; result: null };
  "plugin:play|get_launch_options": { args: { gameSlug: string }; result: LaunchOptions };
  "plugin:play|set_launch_options": { args: { gameSlug: string; options: LaunchOptions }; result: LaunchOptions };
  "plugin:play|playtime": { args: { gameSlug: string }; result: PlaytimeSummary };
  "plugin:play|saves_status": { args: { gameSlug: string }; result: SavesStatus };
  "plugin:play|save_conflict": { args: { gameSlug: string }; result: SaveConflictInfo | null };
  "plugin:play|resolve_conflict": { args: { gameSlug: string; resolution: ConflictResolution }; result: SyncDisabled | SyncOffline | SyncUpToDate | SyncDownloaded | SyncUploaded | SyncQueued | SyncConflict | SyncKeptBoth };
  "plugin:play|save_backups": { args: { gameSlug: string }; result: Backup[] };
  "plugin:play|restore_backup": { args: { gameSlug: string; backupId: string }; result: Backup | null };
  "plugin:play|news": { args: { gameSlug: string }; result: NewsList };
  "plugin:play|mark_news_read": { args: { gameSlug: string; ids?: string[] | null }; result: number };
  "plugin:settings|ping": { args: Record<string, never>; result: Ping };
  "plugin:settings|get_settings": { args: Record<string, never>; result: Settings };
  "plugin:settings|set_settings": { args: { settings: unknown }; result: Settings };
  "plugin:settings|library_dir": { args: Record<string, never>; result: string | null };
  "plugin:settings|open_external": { args: { url: string }; result: null };
  "plugin:update|ping": { args: Record<string, never>; result: Ping };
  "plugin:update|update_status": { args: Record<string, never>; result: UpdateStatus };
  "plugin:update|check_update": { args: Record<string, never>; result: AvailableUpdate | null };
  "plugin:update|download_update": { args: Record<string, never>; result: AvailableUpdate };
  "plugin:update|install_and_restart": { args: { force?: boolean | null }; result: null };
  "plugin:update|get_update_settings": { args: Record<string, never>; result: UpdateSettings };
  "plugin:update|set_update_settings": { args: { settings: UpdateSettings }; result: UpdateSettings };
}

export type CommandIdentifier = keyof Commands;

/** The identifiers of every command, in declaration order. */
export const commandIdentifiers: readonly CommandIdentifier[] = [
  "plugin:account|ping",
  "plugin:account|sign_in",
  "plugin:account|cancel_sign_in",
  "plugin:account|sign_out",
  "plugin:account|status",
  "plugin:account|set_offline_mode",
  "plugin:account|me",
  "plugin:account|store_games",
  "plugin:account|game",
  "plugin:account|news",
  "plugin:account|library",
  "plugin:account|claim",
  "plugin:downloads|ping",
  "plugin:downloads|list_libraries",
  "plugin:downloads|add_library",
  "plugin:downloads|remove_library",
  "plugin:downloads|queue",
  "plugin:downloads|enqueue_install",
  "plugin:downloads|enqueue_update",
  "plugin:downloads|enqueue_repair",
  "plugin:downloads|enqueue_uninstall",
  "plugin:downloads|pause",
  "plugin:downloads|resume",
  "plugin:downloads|cancel",
  "plugin:downloads|move_job",
  "plugin:downloads|set_bandwidth_limit",
  "plugin:downloads|installed_games",
  "plugin:play|ping",
  "plugin:play|launch",
  "plugin:play|running",
  "plugin:play|force_stop",
  "plugin:play|get_launch_options",
  "plugin:play|set_launch_options",
  "plugin:play|playtime",
  "plugin:play|saves_status",
  "plugin:play|save_conflict",
  "plugin:play|resolve_conflict",
  "plugin:play|save_backups",
  "plugin:play|restore_backup",
  "plugin:play|news",
  "plugin:play|mark_news_read",
  "plugin:settings|ping",
  "plugin:settings|get_settings",
  "plugin:settings|set_settings",
  "plugin:settings|library_dir",
  "plugin:settings|open_external",
  "plugin:update|ping",
  "plugin:update|update_status",
  "plugin:update|check_update",
  "plugin:update|download_update",
  "plugin:update|install_and_restart",
  "plugin:update|get_update_settings",
  "plugin:update|set_update_settings",
];
