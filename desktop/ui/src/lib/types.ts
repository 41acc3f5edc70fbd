// Records the page reads from the core: command answers, failures and event payloads. The bridge
// hands answers over unchecked, so these are promises about shape, not validation. Every command
// answer is the generated record (contract.gen.ts), named here so screens import one module;
// only the event payloads, which no command declares, are written by hand.
import type * as G from "./contract.gen";

export type PlatformId = G.Platform;
// A game's release channel; the launcher's own update channel is LauncherChannel.
export type Channel = G.GameChannel;
export type LauncherChannel = G.LauncherChannel;

export type CommandError = G.CommandError;
export type Settings = G.Settings;
export type Person = G.Person;
export type AccountStatus = G.AccountStatus;

export type Cached<T> = G.Cached<T>;
export type Page<T> = G.Page<T>;

export type ChannelBuild = G.ChannelBuild;
export type LibraryGame = G.LibraryGame;
export type LibraryEntry = G.LibraryEntry;
export type LibraryResponse = G.LibraryResponse;
export type GameRef = G.GameRef;
export type Price = G.Price;
export type GameSummary = G.GameSummary;
export type Media = G.Media;
export type AgeRating = G.AgeRating;
export type Requirements = G.Requirements;
export type GameDetail = G.GameDetail;
export type CloudSaves = G.CloudSaves;
export type NewsPost = G.NewsPost;
export type NewsList = G.NewsList;
export type ClaimAnswer = G.OwnershipResponse;

export type LibraryFolder = G.LibraryFolder;
export type InstalledGame = G.InstalledGame;
export type JobStatus = G.JobStatus;
export type ProgressSnapshot = G.ProgressSnapshot;
export type Job = G.Job;

export type SaveSide = G.SaveSide;
export type SaveConflictInfo = G.SaveConflictInfo;
export type SaveBackup = G.Backup;
export type SyncOutcome = G.Commands["plugin:play|resolve_conflict"]["result"];
export type LaunchResult = G.LaunchResult;
export type RunningGame = G.RunningGame;
export type LaunchOptions = G.LaunchOptions;
export type SavesStatus = G.SavesStatus;
export type PlaytimeSession = G.PlaytimeSession;
export type PlaytimeAnswer = G.PlaytimeSummary;

export type InstallMethod = G.InstallMethod;
export type AvailableUpdate = G.AvailableUpdate;
export type UpdateStatus = G.UpdateStatus;

export type Ping = G.Ping;

// Event payloads are not command answers, so nothing generates them; these follow the core's
// event records by hand.
export interface UpdateProgress {
  done: number;
  total: number;
}

export type UpdateStateName = "checking" | "up-to-date" | "available" | "downloading" | "ready-to-install" | "failed";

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
  // Only on "exited", when the session's play time couldn't be recorded yet.
  playtimeError?: CommandError;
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
