// The page's only way to the core: command calls and event subscriptions over the window
// shell's `window.tovrinShell`, one wrapper group per plugin with the exact argument objects,
// and `toastError`, which turns a failed action into an error toast. Calls are typed by the
// generated command declarations (contract.gen.ts).
import type * as G from "./contract.gen";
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

/** The names of one plugin's declared commands. */
export type CommandName<P extends PluginName> =
  keyof G.Commands extends infer K ? (K extends `plugin:${P}|${infer C}` ? C : never) : never;
type Declared<P extends PluginName, C extends string> = G.Commands[`plugin:${P}|${C}` & keyof G.Commands];
// The argument object may be left off only when every key may be.
type ArgsParameter<A> = Record<string, never> extends A ? [args?: A] : [args: A];

function shell(): ShellBridge {
  const bridge = typeof window === "undefined" ? undefined : window.tovrinShell;
  if (!bridge) throw "the launcher's window bridge is missing";
  return bridge;
}

export function callCommand<P extends PluginName, C extends CommandName<P>>(
  plugin: P,
  command: C,
  ...args: ArgsParameter<Declared<P, C>["args"]>
): Promise<Declared<P, C>["result"]> {
  try {
    return shell().invoke(`plugin:${plugin}|${command}`, args[0] ?? {}) as Promise<Declared<P, C>["result"]>;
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

// The store passes channel names as it got them; the core refuses one it does not know.
const asChannel = (channel: string | null | undefined) => (channel ?? null) as G.GameChannel | null;

export const settings = {
  ping: () => pingPlugin("settings"),
  get: (): Promise<T.Settings> => callCommand("settings", "get_settings"),
  set: (value: T.Settings): Promise<T.Settings> => callCommand("settings", "set_settings", { settings: value }),
  libraryDir: (): Promise<string | null> => callCommand("settings", "library_dir"),
  openExternal: (url: string): Promise<null> => callCommand("settings", "open_external", { url }),
  onChanged: (handler: Handler<unknown>) => listenEvent("settings:changed", handler),
};

export const downloads = {
  ping: () => pingPlugin("downloads"),
  listLibraries: (): Promise<T.LibraryFolder[]> => callCommand("downloads", "list_libraries"),
  addLibrary: (path: string): Promise<T.LibraryFolder[]> => callCommand("downloads", "add_library", { path }),
  removeLibrary: (path: string): Promise<T.LibraryFolder[]> => callCommand("downloads", "remove_library", { path }),
  installedGames: (): Promise<T.InstalledGame[]> => callCommand("downloads", "installed_games"),
  queue: (): Promise<T.Job[]> => callCommand("downloads", "queue"),
  enqueueInstall: (gameSlug: string, library?: string | null, channel?: string | null): Promise<T.Job> =>
    callCommand("downloads", "enqueue_install", {
      gameSlug,
      library: library ?? null,
      channel: asChannel(channel),
    }),
  enqueueUpdate: (gameSlug: string, channel?: string | null): Promise<T.Job> =>
    callCommand("downloads", "enqueue_update", { gameSlug, channel: asChannel(channel) }),
  enqueueRepair: (gameSlug: string): Promise<T.Job> => callCommand("downloads", "enqueue_repair", { gameSlug }),
  enqueueUninstall: (gameSlug: string): Promise<T.Job> => callCommand("downloads", "enqueue_uninstall", { gameSlug }),
  pause: (id: number): Promise<null> => callCommand("downloads", "pause", { id }),
  resume: (id: number): Promise<null> => callCommand("downloads", "resume", { id }),
  cancel: (id: number): Promise<null> => callCommand("downloads", "cancel", { id }),
  moveJob: (id: number, position: number): Promise<null> => callCommand("downloads", "move_job", { id, position }),
  setBandwidthLimit: (kibPerSecond: number | null): Promise<null> =>
    callCommand("downloads", "set_bandwidth_limit", { kibPerSecond }),
  onProgress: (handler: Handler<T.DownloadProgressEvent>) => listenEvent("download:progress", handler),
  onState: (handler: Handler<T.DownloadStateEvent>) => listenEvent("download:state", handler),
};

export const play = {
  ping: () => pingPlugin("play"),
  launch: (gameSlug: string): Promise<T.LaunchResult> => callCommand("play", "launch", { gameSlug }),
  running: (): Promise<T.RunningGame[]> => callCommand("play", "running"),
  forceStop: (gameSlug: string, confirm: boolean): Promise<null> => callCommand("play", "force_stop", { gameSlug, confirm }),
  getLaunchOptions: (gameSlug: string): Promise<T.LaunchOptions> => callCommand("play", "get_launch_options", { gameSlug }),
  setLaunchOptions: (gameSlug: string, options: T.LaunchOptions): Promise<T.LaunchOptions> =>
    callCommand("play", "set_launch_options", { gameSlug, options }),
  playtime: (gameSlug: string): Promise<T.PlaytimeAnswer> => callCommand("play", "playtime", { gameSlug }),
  savesStatus: (gameSlug: string): Promise<T.SavesStatus> => callCommand("play", "saves_status", { gameSlug }),
  /** The conflict with this computer's side as it is now; null when none waits for a choice. */
  saveConflict: (gameSlug: string): Promise<T.SaveConflictInfo | null> => callCommand("play", "save_conflict", { gameSlug }),
  resolveConflict: (gameSlug: string, resolution: G.ConflictResolution): Promise<T.SyncOutcome> =>
    callCommand("play", "resolve_conflict", { gameSlug, resolution }),
  saveBackups: (gameSlug: string): Promise<T.SaveBackup[]> => callCommand("play", "save_backups", { gameSlug }),
  restoreBackup: (gameSlug: string, backupId: string): Promise<T.SaveBackup | null> =>
    callCommand("play", "restore_backup", { gameSlug, backupId }),
  news: (gameSlug: string): Promise<T.NewsList> => callCommand("play", "news", { gameSlug }),
  markNewsRead: (gameSlug: string, ids?: string[]): Promise<number> =>
    callCommand("play", "mark_news_read", ids === undefined ? { gameSlug } : { gameSlug, ids }),
  onState: (handler: Handler<T.PlayStateEvent>) => listenEvent("play:state", handler),
  onSaves: (handler: Handler<T.PlaySavesEvent>) => listenEvent("play:saves", handler),
  onSaveConflict: (handler: Handler<T.PlaySaveConflictEvent>) => listenEvent("play:save-conflict", handler),
  onSession: (handler: Handler<T.PlaySessionEvent>) => listenEvent("play:session", handler),
};

export const update = {
  ping: () => pingPlugin("update"),
  status: (): Promise<T.UpdateStatus> => callCommand("update", "update_status"),
  check: (): Promise<T.AvailableUpdate | null> => callCommand("update", "check_update"),
  download: (): Promise<T.AvailableUpdate> => callCommand("update", "download_update"),
  installAndRestart: (force = false): Promise<null> => callCommand("update", "install_and_restart", { force }),
  getSettings: () => callCommand("update", "get_update_settings"),
  setSettings: (value: G.UpdateSettings) => callCommand("update", "set_update_settings", { settings: value }),
  onState: (handler: Handler<T.UpdateStateEvent>) => listenEvent("update:state", handler),
  onProgress: (handler: Handler<T.UpdateProgress>) => listenEvent("update:progress", handler),
};

export const account = {
  ping: () => pingPlugin("account"),
  signIn: (): Promise<T.Person> => callCommand("account", "sign_in"),
  cancelSignIn: (): Promise<null> => callCommand("account", "cancel_sign_in"),
  signOut: (): Promise<null> => callCommand("account", "sign_out"),
  // askServer: a server held unreachable is asked again first (the offline banner's "Try again").
  status: (askServer = false): Promise<T.AccountStatus> => callCommand("account", "status", { askServer }),
  setOfflineMode: (on: boolean): Promise<T.AccountStatus> => callCommand("account", "set_offline_mode", { on }),
  me: (): Promise<T.Cached<G.Me>> => callCommand("account", "me"),
  storeGames: (cursor?: string | null): Promise<T.Cached<T.Page<T.GameSummary>>> =>
    callCommand("account", "store_games", { cursor: cursor ?? null }),
  game: (slug: string): Promise<T.Cached<T.GameDetail>> => callCommand("account", "game", { slug }),
  news: (slug: string, cursor?: string | null): Promise<T.Cached<T.Page<T.NewsPost>>> =>
    callCommand("account", "news", { slug, cursor: cursor ?? null }),
  library: (): Promise<T.Cached<T.LibraryResponse>> => callCommand("account", "library"),
  claim: (slug: string): Promise<T.ClaimAnswer> => callCommand("account", "claim", { slug }),
  onState: (handler: Handler<T.AccountStateEvent>) => listenEvent("account:state", handler),
  onDeepLink: (handler: Handler<T.DeepLinkEvent>) => listenEvent("deep-link:open", handler),
};

/** Download-queue statuses in which a job still counts as open. */
export const openJobStates: readonly T.JobStatus[] = ["queued", "running", "paused"];
