// LauncherStore: the page's one central state object. It holds what several screens show at
// once, keeps it current from the core's events, and runs the actions that change it. Fields
// are reactive, so changes in place (a job's progress, a key of a map) notify like assignments.
import * as bridge from "./bridge";
import { openJobStates, toastError, type Unsubscribe } from "./bridge";
import { channelsOf, updateFor, type PlatformChannels } from "./channels";
import { errorCode, errorMessage } from "./errors";
import { titleFromSlug } from "./format";
import { toasts } from "./toasts.svelte";
import type * as T from "./types";

export interface UpdateRecord {
  status: T.UpdateStatus | null;
  state: T.UpdateStateName | null;
  progress: T.UpdateProgress | null;
  error: string | null;
  dismissed: boolean;
  busy: boolean;
}

function freshUpdate(): UpdateRecord {
  return { status: null, state: null, progress: null, error: null, dismissed: false, busy: false };
}

export class LauncherStore {
  status = $state<T.AccountStatus | null>(null);
  settings = $state<T.Settings | null>(null);
  // Only ever replaced whole: a deep proxy over thousands of entries made every read of them slow.
  library = $state.raw<T.Cached<T.LibraryResponse> | null>(null);
  libraryError = $state<T.CommandError | null>(null);
  libraryLoaded = $state(false);
  installed = $state<T.InstalledGame[]>([]);
  queue = $state<T.Job[]>([]);
  // Why the queue could not be read last time (another launcher holds it, say); null once it was.
  queueError = $state<T.CommandError | null>(null);
  // The queue read last sent, and the one waiting for it to end (see refreshQueue).
  #queueRead: Promise<void> = Promise.resolve();
  #queueNext: Promise<void> | null = null;
  running = $state<T.RunningGame[]>([]);
  // The account (or nobody) that pressed Play for each launch still under way.
  #launchesPressedBy = new Map<string, string | null>();
  conflicts = $state<Record<string, T.SaveConflictInfo>>({});
  playTicks = $state<Record<string, number>>({});
  titles = $state<Record<string, string>>({});
  signingIn = $state(false);
  update = $state<UpdateRecord>(freshUpdate());

  started = false;
  unlisten: Promise<Unsubscribe>[] = [];

  get signedIn(): boolean {
    return this.status?.signedIn ?? false;
  }

  get offline(): boolean {
    return this.status !== null && !this.status.online;
  }

  get entries(): T.LibraryEntry[] {
    return this.library?.data?.items ?? [];
  }

  // Lookups.

  title(slug: string): string {
    return this.titles[slug] ?? this.entry(slug)?.game.title ?? titleFromSlug(slug);
  }

  // Every card looks its game up by slug: a scan of the reactive list per card made a large
  // library's render quadratic (2,000 games took seconds).
  #entryBySlug = $derived(new Map(this.entries.map((e) => [e.game.slug, e])));
  #installedBySlug = $derived(new Map(this.installed.map((g) => [g.gameSlug, g])));

  entry(slug: string): T.LibraryEntry | undefined {
    return this.#entryBySlug.get(slug);
  }

  installedOf(slug: string): T.InstalledGame | undefined {
    return this.#installedBySlug.get(slug);
  }

  openJob(slug: string): T.Job | undefined {
    return this.queue.find((j) => j.gameSlug === slug && openJobStates.includes(j.status));
  }

  isRunning(slug: string): boolean {
    return this.running.some((r) => r.gameSlug === slug);
  }

  channelsOf(entry: T.LibraryEntry, installed?: T.InstalledGame): PlatformChannels {
    return channelsOf(entry, installed);
  }

  updateFor(slug: string): T.ChannelBuild | undefined {
    return updateFor(this.entry(slug), this.installedOf(slug));
  }

  // Refreshes: each never fails; a failure keeps the last value.

  /** With `askServer`, a server held unreachable is asked again first. */
  refreshStatus(askServer = false): Promise<void> {
    return keepLastOnFailure(async () => {
      this.#setStatus((await bridge.account.status(askServer)) ?? null);
    });
  }

  // A save conflict belongs to the account that met it: after a sign-out or a sign-in as someone
  // else, none of the last account's stays, and every game's saves status is read again.
  #setStatus(next: T.AccountStatus | null): void {
    const before = this.status;
    this.status = next;
    if (before === null || next === null || accountOf(before) === accountOf(next)) return;
    const games = new Set([
      ...Object.keys(this.conflicts),
      ...Object.keys(this.playTicks),
      ...this.entries.map((e) => e.game.slug),
      ...this.installed.map((g) => g.gameSlug),
    ]);
    for (const slug of Object.keys(this.conflicts)) this.settleConflict(slug);
    for (const slug of games) this.tick(slug);
  }

  async refreshLibrary(): Promise<void> {
    if (this.status !== null && !this.status.signedIn) {
      this.library = null;
      this.libraryError = null;
      this.libraryLoaded = true;
      return;
    }
    try {
      const answer = await bridge.account.library();
      this.library = answer ?? null;
      this.libraryError = null;
      for (const item of answer?.data?.items ?? []) this.learnTitle(item.game.slug, item.game.title);
    } catch (failure) {
      // The message goes through errorMessage: a failure without one must never read
      // "[object Object]".
      this.libraryError = { code: errorCode(failure) ?? "error", message: errorMessage(failure) };
    }
    this.libraryLoaded = true;
  }

  refreshSettings(): Promise<void> {
    return keepLastOnFailure(async () => {
      this.settings = (await bridge.settings.get()) ?? null;
    });
  }

  refreshInstalled(): Promise<void> {
    return keepLastOnFailure(async () => {
      this.installed = (await bridge.downloads.installedGames()) ?? [];
    });
  }

  /** Reads the queue once a read in flight has ended. Calls made before that read starts share
   *  it, so a burst of "download:state" events (a switch of offline mode changes every waiting
   *  job) costs one read, not one each; yet every call waits for a read sent after it, and no
   *  answer lands after a later one. */
  refreshQueue(): Promise<void> {
    this.#queueNext ??= this.#queueRead.then(() => {
      this.#queueNext = null;
      return (this.#queueRead = this.#readQueue());
    });
    return this.#queueNext;
  }

  async #readQueue(): Promise<void> {
    try {
      this.queue = (await bridge.downloads.queue()) ?? [];
      this.queueError = null;
    } catch (failure) {
      // The last list stays; the Downloads page says why it may be out of date.
      this.queueError = { code: errorCode(failure) ?? "error", message: errorMessage(failure) };
    }
  }

  refreshRunning(): Promise<void> {
    return keepLastOnFailure(async () => {
      this.running = (await bridge.play.running()) ?? [];
    });
  }

  refreshUpdate(): Promise<void> {
    return keepLastOnFailure(async () => {
      this.update.status = (await bridge.update.status()) ?? null;
    });
  }

  // Actions: each reports its own failures as toasts.

  async signIn(): Promise<boolean> {
    this.signingIn = true;
    try {
      await bridge.account.signIn();
      await this.refreshStatus();
      await this.refreshLibrary();
      const name = this.status?.person?.name;
      toasts.push(name ? `Signed in as ${name}.` : "Signed in.", "success");
      return true;
    } catch (failure) {
      if (errorCode(failure) !== "sign-in-cancelled") toastError("Couldn't sign in.", failure);
      return false;
    } finally {
      this.signingIn = false;
    }
  }

  async cancelSignIn(): Promise<void> {
    try {
      await bridge.account.cancelSignIn();
    } catch {
      /* the pending sign-in ends either way */
    } finally {
      this.signingIn = false;
    }
  }

  async signOut(): Promise<void> {
    try {
      await bridge.account.signOut();
      await this.refreshStatus();
      await this.refreshLibrary();
      toasts.push("Signed out.", "info");
    } catch (failure) {
      toastError("Couldn't sign out.", failure);
    }
  }

  async setOfflineMode(on: boolean): Promise<void> {
    try {
      const answer = await bridge.account.setOfflineMode(on);
      if (answer) this.#setStatus(answer);
      await this.refreshLibrary();
    } catch (failure) {
      toastError(on ? "Couldn't turn on offline mode." : "Couldn't go back online.", failure);
    }
  }

  install(slug: string, library?: string | null, channel?: string | null): Promise<T.Job | null> {
    return this.#enqueue(`Couldn't install ${this.title(slug)}.`, () =>
      bridge.downloads.enqueueInstall(slug, library, channel),
    );
  }

  updateGame(slug: string, channel?: string | null): Promise<T.Job | null> {
    return this.#enqueue(`Couldn't update ${this.title(slug)}.`, () => bridge.downloads.enqueueUpdate(slug, channel));
  }

  repair(slug: string): Promise<T.Job | null> {
    return this.#enqueue(`Couldn't check ${this.title(slug)}.`, () => bridge.downloads.enqueueRepair(slug));
  }

  uninstall(slug: string): Promise<T.Job | null> {
    return this.#enqueue(`Couldn't uninstall ${this.title(slug)}.`, () => bridge.downloads.enqueueUninstall(slug));
  }

  async #enqueue(prefix: string, call: () => Promise<T.Job>): Promise<T.Job | null> {
    try {
      const job = await call();
      await this.refreshQueue();
      return job ?? null;
    } catch (failure) {
      toastError(prefix, failure);
      return null;
    }
  }

  async launch(slug: string): Promise<T.LaunchResult | null> {
    // A launch answers the one who pressed Play: once another account (or nobody) is signed in,
    // its answer is no news for this screen.
    const pressedBy = this.#signedInAccount();
    const stillTheirs = () => this.#signedInAccount() === pressedBy;
    this.#launchesPressedBy.set(slug, pressedBy);
    try {
      const result = await bridge.play.launch(slug);
      void this.refreshRunning();
      if (!stillTheirs()) return null;
      if (result?.savesError) {
        toasts.push(
          `Cloud saves: ${result.savesError.message} The game started with the saves on this computer.`,
          "info",
        );
      }
      if (result?.playtimeError) toasts.push(`${this.title(slug)}: ${result.playtimeError.message}`, "error");
      return result ?? null;
    } catch (failure) {
      if (!stillTheirs()) return null;
      if (errorCode(failure) === "save-conflict") {
        try {
          const saves = await bridge.play.savesStatus(slug);
          if (saves?.conflict) this.recordConflict(slug, saves.conflict);
        } catch {
          /* the conflict dialog can't open without it; nothing to tell */
        }
        return null;
      }
      toastError(`Couldn't start ${this.title(slug)}.`, failure);
      return null;
    } finally {
      this.#launchesPressedBy.delete(slug);
    }
  }

  #signedInAccount(): string | null {
    return this.status && accountOf(this.status);
  }

  // What the screens learn from their own commands: the only writes they make here.

  /** A title the store's lists and game pages name a game by. */
  learnTitle(slug: string, title: string): void {
    this.titles[slug] = title;
  }

  /** The record a save of the settings stored. */
  settingsSaved(record: T.Settings): void {
    this.settings = record;
  }

  /** A save conflict that waits for the user's choice (again, when the cloud moved on). */
  recordConflict(slug: string, conflict: T.SaveConflictInfo): void {
    this.conflicts[slug] = conflict;
  }

  /** The game's saves no longer wait for a choice; the toasts asking for one go with it. */
  settleConflict(slug: string): void {
    delete this.conflicts[slug];
    toasts.dismissAbout(conflictToasts(slug));
  }

  /** Hides the update banner (a mandatory update shows it all the same). */
  dismissUpdate(): void {
    this.update.dismissed = true;
  }

  /** Shows the update banner again: a check by hand found an update. */
  offerUpdateAgain(): void {
    this.update.dismissed = false;
  }

  /** Runs one of the banner's update requests, the update marked busy until it ends. */
  async whileUpdateBusy(work: () => Promise<void>): Promise<void> {
    this.update.busy = true;
    try {
      await work();
    } finally {
      this.update.busy = false;
    }
  }

  /** The offered update as its download left it: downloaded and checked. */
  updateDownloaded(ready: T.AvailableUpdate): void {
    if (this.update.status) this.update.status.available = ready;
  }

  // Lifecycle.

  tick(slug: string): void {
    this.playTicks[slug] = (this.playTicks[slug] ?? 0) + 1;
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    const subscribe = (pending: Promise<Unsubscribe>) => {
      pending.catch(() => undefined);
      this.unlisten.push(pending);
    };
    subscribe(bridge.update.onState((e) => this.#onUpdateState(e)));
    subscribe(bridge.update.onProgress((e) => (this.update.progress = e)));
    subscribe(bridge.downloads.onProgress((e) => this.#onDownloadProgress(e)));
    subscribe(bridge.downloads.onState((e) => this.#onDownloadState(e)));
    subscribe(bridge.play.onState((e) => this.#onPlayState(e)));
    subscribe(bridge.play.onSaveConflict((e) => this.#onSaveConflict(e)));
    subscribe(bridge.play.onSaves((e) => this.#onSaves(e)));
    subscribe(bridge.play.onSession((e) => this.tick(e.gameSlug)));
    subscribe(bridge.settings.onChanged(() => void this.refreshSettings()));
    subscribe(bridge.account.onState(() => void this.refreshStatus().then(() => this.refreshLibrary())));

    void this.refreshStatus().then(() => this.refreshLibrary());
    void this.refreshSettings();
    void this.refreshInstalled();
    void this.refreshQueue();
    void this.refreshRunning();
    void this.refreshUpdate();
  }

  async reset(): Promise<void> {
    const pending = this.unlisten;
    this.unlisten = [];
    for (const unsubscribe of pending) {
      try {
        await (await unsubscribe)();
      } catch {
        /* a failed subscription has nothing to undo */
      }
    }
    this.started = false;
    this.status = null;
    this.settings = null;
    this.library = null;
    this.libraryError = null;
    this.libraryLoaded = false;
    this.installed = [];
    this.queue = [];
    this.queueError = null;
    this.#queueRead = Promise.resolve();
    this.#queueNext = null;
    this.running = [];
    this.conflicts = {};
    this.playTicks = {};
    this.titles = {};
    this.signingIn = false;
    this.update = freshUpdate();
  }

  // Events.

  #onUpdateState(e: T.UpdateStateEvent): void {
    this.update.state = e.state;
    this.update.error = e.state === "failed" ? (e.error ?? null) : null;
    if (e.state === "available" || e.state === "ready-to-install") void this.refreshUpdate();
  }

  #onDownloadProgress(e: T.DownloadProgressEvent): void {
    const job = this.queue.find((j) => j.gameSlug === e.gameSlug && j.status === "running");
    if (!job) return;
    const left = Math.max(0, e.bytesTotal - e.bytesDone);
    job.progress = {
      phase: job.progress?.phase ?? "downloading",
      bytesDone: e.bytesDone,
      bytesTotal: e.bytesTotal,
      bytesPerSecond: e.bytesPerSecond,
      etaSeconds: e.bytesPerSecond > 0 ? left / e.bytesPerSecond : null,
    };
  }

  #onDownloadState(e: T.DownloadStateEvent): void {
    const noted = this.openJob(e.gameSlug);
    const kind = noted?.kind;
    void this.refreshQueue();
    if (e.state === "done" || e.state === "failed" || e.state === "cancelled") void this.refreshInstalled();
    const title = this.title(e.gameSlug);
    if (e.state === "failed") toasts.push(e.error ? `${title}: ${e.error}` : `${title}: the download failed.`, "error");
    if (e.state === "done" && (kind === "install" || kind === "update")) {
      toasts.push(`${title} is ready to play.`, "success");
    }
  }

  #onPlayState(e: T.PlayStateEvent): void {
    void this.refreshRunning();
    const title = this.title(e.gameSlug);
    // The launch of one who is no longer signed in failed: no news for this screen.
    const pressedBy = this.#launchesPressedBy.get(e.gameSlug);
    const pressersOwn = pressedBy === undefined || pressedBy === this.#signedInAccount();
    if (e.state === "failed" && pressersOwn) {
      // Worded as the launch command's own refusal, so the two make one toast. With a save
      // conflict recorded (its event comes first) the start waits for the choice: the toast
      // says so and leaves when it is made.
      const about = e.gameSlug in this.conflicts ? conflictToasts(e.gameSlug) : undefined;
      toasts.push(e.error ? `Couldn't start ${title}. ${e.error}` : `Couldn't start ${title}.`, "error", 0, about);
    }
    if (e.state === "exited") this.tick(e.gameSlug);
    if (e.playtimeError) toasts.push(`${title}: ${e.playtimeError.message}`, "error");
  }

  #onSaveConflict(e: T.PlaySaveConflictEvent): void {
    this.recordConflict(e.gameSlug, e.conflict);
    toasts.push(
      `${this.title(e.gameSlug)}: the saves on this computer and in the cloud both changed. ` +
        "Open the game to choose which to keep.",
      "error",
      0,
      conflictToasts(e.gameSlug),
    );
  }

  #onSaves(e: T.PlaySavesEvent): void {
    // "no-conflict": the launcher holds none for this account (one an older launcher recorded for
    // another account is forgotten once a choice finds it), so none stays remembered either.
    const settled = e.outcome ? e.outcome.kind !== "conflict" : e.error?.code === "no-conflict";
    if (settled) this.settleConflict(e.gameSlug);
    this.tick(e.gameSlug);
  }
}

// Who is signed in, as far as whose saves are shown goes: nobody when signed out.
function accountOf(status: T.AccountStatus): string | null {
  return status.signedIn ? (status.person?.sub ?? null) : null;
}

// What the toasts asking for a game's save conflict to be settled are about.
function conflictToasts(slug: string): string {
  return `save-conflict:${slug}`;
}

// Refreshes never fail: a failed one keeps the field's last value.
async function keepLastOnFailure(work: () => Promise<void>): Promise<void> {
  try {
    await work();
  } catch {
    /* keep the last value */
  }
}

export const store = new LauncherStore();
