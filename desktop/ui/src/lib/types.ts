// Records the page reads from the core: command answers, failures and event payloads, with the
// fields the page touches. The bridge hands answers over unchecked, so these are promises about
// shape, not validation. A record the page takes as the core sends it is the generated one
// (contract.gen.ts); the hand-written ones narrow what the core sends.
import type * as G from "./contract.gen";

export type PlatformId = "linux-x64" | "windows-x64" | "macos-arm64" | "macos-x64";
export type Channel = "stable" | "beta" | "internal";

export type CommandError = G.CommandError;

export interface Settings {
  schemaVersion: number;
  theme: "system" | "light" | "dark";
  libraryDir: string | null;
  updateChannel: "stable" | "beta";
  checkForUpdates: boolean;
  downloadLimitKib: number | null;
  downloadConnections: number;
  closeToTray: boolean;
  [key: string]: unknown;
}

export type Person = G.Person;

export interface AccountStatus {
  signedIn: boolean;
  person: Person | null;
  online: boolean;
  offlineMode: boolean;
  serverReachable: boolean;
  tokenStore: "keychain" | "encrypted-file" | "memory";
  issuer: string;
  deviceId: string;
}

export interface Cached<T> {
  data: T;
  offline: boolean;
  cachedAt: string | null;
}

export interface Page<T> {
  items: T[];
  nextCursor?: string | null;
}

export interface ChannelBuild {
  channel: Channel;
  buildId: string;
  version: string;
}

export type LibraryGame = G.LibraryGame;

export interface LibraryEntry {
  game: LibraryGame;
  ownership: { source: string; acquiredAt: string; betaAccess: boolean } | null;
  channels: Record<string, ChannelBuild[]>;
  playtime: { totalSeconds: number; lastPlayedAt: string | null };
  cloudSaves: boolean;
}

export interface LibraryResponse {
  items: LibraryEntry[];
}

export type GameRef = G.GameRef;

export interface Price {
  model: string;
  display: string;
}

export interface GameSummary {
  id: string;
  slug: string;
  title: string;
  short: string;
  capsuleUrl?: string | null;
  iconUrl?: string | null;
  platforms: string[];
  price: Price;
  releasedAt?: string | null;
}

export interface Media {
  id: string;
  kind: "screenshot" | "trailer" | "capsule" | "icon" | "other";
  url: string;
  altText: string;
  captionsUrl?: string | null;
}

export type AgeRating = G.AgeRating;

export type Requirements = G.Requirements;

export interface GameDetail {
  id: string;
  slug: string;
  title: string;
  short: string;
  descriptionMd: string;
  media: Media[];
  ageRating: AgeRating;
  systemRequirements: Record<string, { minimum: Requirements; recommended: Requirements }>;
  platforms: string[];
  price: Price;
  releasedAt?: string | null;
  cloudSaves: { enabled: boolean; unity?: unknown; platforms: Record<string, unknown> };
}

export interface NewsPost {
  id: string;
  gameId: string;
  title: string;
  bodyMd: string;
  publishedAt?: string | null;
}

export type LibraryFolder = G.LibraryFolder;

export interface InstalledGame {
  gameSlug: string;
  library: string;
  dir: string;
  buildId: string;
  version: string;
  channel: Channel;
  platform: string;
  installedAt: number;
  sizeBytes: number;
  launchExe: string;
}

export type JobStatus = G.JobStatus;

export interface ProgressSnapshot {
  phase: "preparing" | "downloading" | "verifying" | "installing" | "uninstalling";
  bytesDone: number;
  bytesTotal: number;
  bytesPerSecond: number;
  etaSeconds: number | null;
}

export interface Job {
  id: number;
  kind: "install" | "update" | "repair" | "uninstall";
  gameSlug: string;
  library: string;
  channel: Channel;
  platform: string;
  status: JobStatus;
  buildId: string;
  error: CommandError | null;
  report: unknown;
  progress: ProgressSnapshot | null;
}

export type SaveSide = G.SaveSide;

export type SaveConflictInfo = G.SaveConflictInfo;

export interface SaveBackup {
  id: string;
  createdAt: string;
  reason: "before-download" | "before-keep-cloud" | "before-restore";
  size: number;
}

export type SyncOutcome =
  | { kind: "disabled" | "up-to-date" | "offline" | "queued" }
  | { kind: "uploaded"; revisionId: string }
  | { kind: "downloaded"; revisionId: string; backup: SaveBackup | null }
  | { kind: "kept-both"; localSlot: string; localRevisionId: string; revisionId: string; backup: SaveBackup | null }
  | { kind: "conflict"; conflict: SaveConflictInfo };

export interface LaunchResult {
  sessionId: string;
  offline: boolean;
  saves: SyncOutcome | null;
  savesError: CommandError | null;
}

export type RunningGame = G.RunningGame;

export type LaunchOptions = G.LaunchOptions;

export type SavesStatus = G.SavesStatus;

export type PlaytimeSession = G.PlaytimeSession;

export interface PlaytimeAnswer {
  totalSeconds: number;
  lastPlayedAt: string | null;
  unsyncedSeconds: number;
  unsyncedSessions: number;
  runningSince: string | null;
  recent: PlaytimeSession[];
}

export interface NewsList {
  items: (NewsPost & { read: boolean })[];
  unread: number;
  offline: boolean;
  cachedAt: string | null;
}

export type InstallMethod = "appimage" | "package-manager" | "windows-installer" | "macos-app" | "unsupported";

export interface AvailableUpdate {
  version: string;
  notes: string | null;
  pubDate: string | null;
  size: number;
  channel: "stable" | "beta";
  mandatory: boolean;
  method: InstallMethod;
  ready: boolean;
}

export interface UpdateStatus {
  currentVersion: string;
  method: InstallMethod;
  available: AvailableUpdate | null;
}

export interface UpdateProgress {
  done: number;
  total: number;
}

export type UpdateStateName = "checking" | "up-to-date" | "available" | "downloading" | "ready-to-install" | "failed";

export type Ping = G.Ping;

export interface ClaimAnswer {
  game: GameRef;
  source: string;
  acquiredAt: string;
}

// Event payloads, by event name.
export interface DownloadProgressEvent {
  gameSlug: string;
  buildId: string;
  bytesDone: number;
  bytesTotal: number;
  bytesPerSecond: number;
}
export interface DownloadStateEvent {
  gameSlug: string;
  buildId: string;
  state: "queued" | "downloading" | "verifying" | "installing" | "paused" | "done" | "failed" | "cancelled";
  error: string | null;
}
export interface AccountStateEvent {
  signedIn: boolean;
  name: string | null;
}
export interface PlayStateEvent {
  gameSlug: string;
  state: "launching" | "running" | "exited" | "failed";
  error: string | null;
}
export interface UpdateStateEvent {
  state: UpdateStateName;
  version: string | null;
  error: string | null;
}
export interface PlaySavesEvent {
  gameSlug: string;
  phase: "before-launch" | "after-exit" | "resolve" | "queue";
  outcome: SyncOutcome | null;
  error: CommandError | null;
}
export interface PlaySaveConflictEvent {
  gameSlug: string;
  conflict: SaveConflictInfo;
}
export interface PlaySessionEvent {
  gameSlug: string;
  session: unknown;
}
export interface DeepLinkEvent {
  url: string;
}
