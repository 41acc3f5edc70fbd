// The page's only way to the core: command calls and event subscriptions over the window
// shell's `window.tovrinShell`, one wrapper group per plugin with the exact argument objects,
// and `toastError`, which turns a failed action into an error toast.
import { errorMessage } from "./errors";
import { toasts } from "./toasts.svelte";
import type * as T from "./types";

export interface EventRecord {
  event: string;
  id: number;
  payload: unknown;
}

export interface ShellBridge {
  invoke(identifier: string, args: Record<string, unknown>): Promise<unknown>;
  registerCallback(fn: (record: EventRecord) => void, once: boolean): number;
  unregisterCallback(id: number): void;
  unregisterListener(event: string, eventId: number): void;
}

declare global {
  interface Window {
    tovrinShell?: ShellBridge;
  }
}

export type PluginName = "account" | "downloads" | "play" | "settings" | "update";
export type Unsubscribe = () => Promise<void>;

function shell(): ShellBridge {
  const bridge = typeof window === "undefined" ? undefined : window.tovrinShell;
  if (!bridge) throw "the launcher's window bridge is missing";
  return bridge;
}

export function callCommand<R = unknown>(
  plugin: PluginName,
  command: string,
  args: Record<string, unknown> = {},
): Promise<R> {
  try {
    return shell().invoke(`plugin:${plugin}|${command}`, args) as Promise<R>;
  } catch (failure) {
    return Promise.reject(failure);
  }
}

export async function listenEvent<P>(name: string, handler: (payload: P) => void): Promise<Unsubscribe> {
  const bridge = shell();
  const callbackId = bridge.registerCallback((record) => handler(record.payload as P), false);
  let eventId: number;
  try {
    eventId = (await bridge.invoke("plugin:event|listen", {
      event: name,
      target: { kind: "Any" },
      handler: callbackId,
    })) as number;
  } catch (failure) {
    bridge.unregisterCallback(callbackId);
    throw failure;
  }
  return async () => {
    bridge.unregisterListener(name, eventId);
    await bridge.invoke("plugin:event|unlisten", { event: name, eventId });
    bridge.unregisterCallback(callbackId);
  };
}

export function pingPlugin(plugin: PluginName): Promise<T.Ping> {
  return callCommand(plugin, "ping");
}

/** An error toast: the prefix (a sentence starting "Couldn't"), a space, the failure's message. */
export function toastError(prefix: string, failure: unknown): void {
  toasts.push(`${prefix} ${errorMessage(failure)}`, "error");
}

type Handler<P> = (payload: P) => void;

export const settings = {
  ping: () => pingPlugin("settings"),
  get: () => callCommand<T.Settings>("settings", "get_settings"),
  set: (value: T.Settings) => callCommand<T.Settings>("settings", "set_settings", { settings: value }),
  libraryDir: () => callCommand<string>("settings", "library_dir"),
  openExternal: (url: string) => callCommand<null>("settings", "open_external", { url }),
  onChanged: (handler: Handler<unknown>) => listenEvent("settings:changed", handler),
};

export const downloads = {
  ping: () => pingPlugin("downloads"),
  listLibraries: () => callCommand<T.LibraryFolder[]>("downloads", "list_libraries"),
  addLibrary: (path: string) => callCommand<T.LibraryFolder[]>("downloads", "add_library", { path }),
  removeLibrary: (path: string) => callCommand<T.LibraryFolder[]>("downloads", "remove_library", { path }),
  installedGames: () => callCommand<T.InstalledGame[]>("downloads", "installed_games"),
  queue: () => callCommand<T.Job[]>("downloads", "queue"),
  enqueueInstall: (gameSlug: string, library?: string | null, channel?: string | null) =>
    callCommand<T.Job>("downloads", "enqueue_install", {
      gameSlug,
      library: library ?? null,
      channel: channel ?? null,
    }),
  enqueueUpdate: (gameSlug: string, channel?: string | null) =>
    callCommand<T.Job>("downloads", "enqueue_update", { gameSlug, channel: channel ?? null }),
  enqueueRepair: (gameSlug: string) => callCommand<T.Job>("downloads", "enqueue_repair", { gameSlug }),
  enqueueUninstall: (gameSlug: string) => callCommand<T.Job>("downloads", "enqueue_uninstall", { gameSlug }),
  pause: (id: number) => callCommand<null>("downloads", "pause", { id }),
  resume: (id: number) => callCommand<null>("downloads", "resume", { id }),
  cancel: (id: number) => callCommand<null>("downloads", "cancel", { id }),
  moveJob: (id: number, position: number) => callCommand<null>("downloads", "move_job", { id, position }),
  setBandwidthLimit: (kibPerSecond: number | null) =>
    callCommand<null>("downloads", "set_bandwidth_limit", { kibPerSecond }),
  onProgress: (handler: Handler<T.DownloadProgressEvent>) => listenEvent("download:progress", handler),
  onState: (handler: Handler<T.DownloadStateEvent>) => listenEvent("download:state", handler),
};

export const play = {
  ping: () => pingPlugin("play"),
  launch: (gameSlug: string) => callCommand<T.LaunchResult>("play", "launch", { gameSlug }),
  running: () => callCommand<T.RunningGame[]>("play", "running"),
  forceStop: (gameSlug: string, confirm: boolean) => callCommand<null>("play", "force_stop", { gameSlug, confirm }),
  getLaunchOptions: (gameSlug: string) => callCommand<T.LaunchOptions>("play", "get_launch_options", { gameSlug }),
  setLaunchOptions: (gameSlug: string, options: T.LaunchOptions) =>
    callCommand<T.LaunchOptions>("play", "set_launch_options", { gameSlug, options }),
  playtime: (gameSlug: string) => callCommand<T.PlaytimeAnswer>("play", "playtime", { gameSlug }),
  savesStatus: (gameSlug: string) => callCommand<T.SavesStatus>("play", "saves_status", { gameSlug }),
  resolveConflict: (gameSlug: string, resolution: "keep_local" | "keep_cloud" | "keep_both") =>
    callCommand<T.SyncOutcome>("play", "resolve_conflict", { gameSlug, resolution }),
  saveBackups: (gameSlug: string) => callCommand<T.SaveBackup[]>("play", "save_backups", { gameSlug }),
  restoreBackup: (gameSlug: string, backupId: string) =>
    callCommand<unknown>("play", "restore_backup", { gameSlug, backupId }),
  news: (gameSlug: string) => callCommand<T.NewsList>("play", "news", { gameSlug }),
  markNewsRead: (gameSlug: string, ids?: string[]) =>
    callCommand<number>("play", "mark_news_read", ids === undefined ? { gameSlug } : { gameSlug, ids }),
  onState: (handler: Handler<T.PlayStateEvent>) => listenEvent("play:state", handler),
  onSaves: (handler: Handler<T.PlaySavesEvent>) => listenEvent("play:saves", handler),
  onSaveConflict: (handler: Handler<T.PlaySaveConflictEvent>) => listenEvent("play:save-conflict", handler),
  onSession: (handler: Handler<T.PlaySessionEvent>) => listenEvent("play:session", handler),
};

export const update = {
  ping: () => pingPlugin("update"),
  status: () => callCommand<T.UpdateStatus>("update", "update_status"),
  check: () => callCommand<T.AvailableUpdate | null>("update", "check_update"),
  download: () => callCommand<T.AvailableUpdate>("update", "download_update"),
  installAndRestart: (force = false) => callCommand<null>("update", "install_and_restart", { force }),
  getSettings: () => callCommand<unknown>("update", "get_update_settings"),
  setSettings: (value: unknown) => callCommand<unknown>("update", "set_update_settings", { settings: value }),
  onState: (handler: Handler<T.UpdateStateEvent>) => listenEvent("update:state", handler),
  onProgress: (handler: Handler<T.UpdateProgress>) => listenEvent("update:progress", handler),
};

export const account = {
  ping: () => pingPlugin("account"),
  signIn: () => callCommand<T.Person>("account", "sign_in"),
  cancelSignIn: () => callCommand<null>("account", "cancel_sign_in"),
  signOut: () => callCommand<null>("account", "sign_out"),
  status: () => callCommand<T.AccountStatus>("account", "status"),
  setOfflineMode: (on: boolean) => callCommand<T.AccountStatus>("account", "set_offline_mode", { on }),
  me: () => callCommand<unknown>("account", "me"),
  storeGames: (cursor?: string | null) =>
    callCommand<T.Cached<T.Page<T.GameSummary>>>("account", "store_games", { cursor: cursor ?? null }),
  game: (slug: string) => callCommand<T.Cached<T.GameDetail>>("account", "game", { slug }),
  news: (slug: string, cursor?: string | null) =>
    callCommand<T.Cached<T.Page<T.NewsPost>>>("account", "news", { slug, cursor: cursor ?? null }),
  library: () => callCommand<T.Cached<T.LibraryResponse>>("account", "library"),
  claim: (slug: string) => callCommand<T.ClaimAnswer>("account", "claim", { slug }),
  onState: (handler: Handler<T.AccountStateEvent>) => listenEvent("account:state", handler),
  onDeepLink: (handler: Handler<T.DeepLinkEvent>) => listenEvent("deep-link:open", handler),
};

/** Download-queue statuses in which a job still counts as open. */
export const openJobStates: readonly T.JobStatus[] = ["queued", "running", "paused"];
