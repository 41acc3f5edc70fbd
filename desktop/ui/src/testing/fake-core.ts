// A fake core behind a fake `window.tovrinShell`: every declared command answered from memory,
// with the events the real core would push. Unit, component and browser tests drive the page
// through it; `script` swaps in a scripted answer or failure for one identifier.
import type { EventRecord, ShellBridge } from "../lib/bridge";
import type * as T from "../lib/types";

type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  identifier: string;
  args: Record<string, unknown>;
}

const now = "2026-01-05T10:00:00.000Z";

export function defaultSettings(): T.Settings {
  return {
    schemaVersion: 1,
    theme: "system",
    libraryDir: null,
    updateChannel: "stable",
    checkForUpdates: true,
    downloadLimitKib: null,
    downloadConnections: 4,
    closeToTray: false,
    account: { apiUrl: "https://api.example.test" },
  };
}

export function sampleEntry(slug: string, title: string, buildId = "b2"): T.LibraryEntry {
  return {
    game: { id: `g-${slug}`, slug, title, iconUrl: null, capsuleUrl: null },
    ownership: { source: "claim", acquiredAt: now, betaAccess: false },
    channels: { "linux-x64": [{ channel: "stable", buildId, version: "1.1.0" }] },
    playtime: { totalSeconds: 3600, lastPlayedAt: now },
    cloudSaves: true,
  };
}

export function sampleInstalled(slug: string, fields: Partial<T.InstalledGame> = {}): T.InstalledGame {
  return {
    gameSlug: slug,
    library: "/home/you/Games",
    dir: `/home/you/Games/${slug}`,
    buildId: "b2",
    version: "1.1.0",
    channel: "stable",
    platform: "linux-x64",
    installedAt: 1_767_000_000,
    sizeBytes: 2_500_000_000,
    launchExe: "game",
    ...fields,
  };
}

export class FakeCore {
  settings: T.Settings = defaultSettings();
  status: T.AccountStatus = {
    signedIn: true,
    person: { sub: "u1", name: "Ada", email: "ada@example.test" },
    online: true,
    offlineMode: false,
    serverReachable: true,
    tokenStore: "memory",
    issuer: "https://id.example.test",
    deviceId: "d1",
  };
  library: T.Cached<T.LibraryResponse> = {
    data: { items: [sampleEntry("orbit-racer", "Orbit Racer"), sampleEntry("tiny-farm", "Tiny Farm")] },
    offline: false,
    cachedAt: null,
  };
  installed: T.InstalledGame[] = [];
  queue: T.Job[] = [];
  running: T.RunningGame[] = [];
  folders: T.LibraryFolder[] = [
    { path: "/home/you/Games", isDefault: true, availableBytes: 120e9, totalBytes: 500e9, games: 3 },
  ];
  updateStatus: T.UpdateStatus = { currentVersion: "0.1.0", method: "appimage", available: null };
  offer: T.AvailableUpdate | null = null;
  launchOptions: Record<string, T.LaunchOptions> = {};
  /** A game's save folders by platform in its store details; by default one on Linux. */
  savePlatforms: Record<string, T.CloudSaves["platforms"]> = {};
  /** Store pages of this many games, the cursor being the next index; null: one page of all. */
  storePageSize: number | null = null;
  opened: string[] = [];
  calls: Call[] = [];

  #scripted = new Map<string, Handler>();
  #gates = new Map<string, Promise<void>>();
  #callbacks = new Map<number, (record: EventRecord) => void>();
  #listeners = new Map<number, { event: string; handler: number }>();
  #nextId = 1;
  #nextJob = 1;

  /** Answers `identifier` with `handler` (which may throw a failure) instead of the default. */
  script(identifier: string, handler: Handler): void {
    this.#scripted.set(identifier, handler);
  }

  /** Holds every call of `identifier` until the returned function is called. */
  hold(identifier: string): () => void {
    let release!: () => void;
    this.#gates.set(identifier, new Promise<void>((r) => (release = r)));
    return () => {
      this.#gates.delete(identifier);
      release();
    };
  }

  /** Refuses every settings write as the core does when a newer launcher wrote settings.json:
   *  the settings plugin with a plain text, the downloads plugin with its I/O failure. */
  newerSettingsFile(): void {
    const text = "settings file is from a newer launcher (schema 2, this one knows 1)";
    this.script("plugin:settings|set_settings", () => {
      throw text;
    });
    this.script("plugin:downloads|set_bandwidth_limit", () => this.#fail("io", `io: ${text}`));
  }

  callsOf(identifier: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.identifier === identifier).map((c) => c.args);
  }

  listenerCount(event?: string): number {
    return [...this.#listeners.values()].filter((l) => event === undefined || l.event === event).length;
  }

  emit(event: string, payload: unknown): void {
    for (const [id, listener] of this.#listeners) {
      if (listener.event === event) this.#callbacks.get(listener.handler)?.({ event, id, payload });
    }
  }

  shell(): ShellBridge {
    return {
      invoke: (identifier, args) => this.#invoke(identifier, args ?? {}),
      registerCallback: (fn) => {
        const id = this.#nextId++;
        this.#callbacks.set(id, fn);
        return id;
      },
      unregisterCallback: (id) => void this.#callbacks.delete(id),
      unregisterListener: () => undefined,
    };
  }

  install(target: { tovrinShell?: ShellBridge } = window): this {
    target.tovrinShell = this.shell();
    return this;
  }

  async #invoke(identifier: string, sent: Record<string, unknown>): Promise<unknown> {
    // Arguments and answers cross as JSON text, as they do in the real window.
    const args = JSON.parse(JSON.stringify(sent)) as Record<string, unknown>;
    this.calls.push({ identifier, args });
    const gate = this.#gates.get(identifier);
    if (gate) await gate;
    await Promise.resolve();
    const handler = this.#scripted.get(identifier) ?? this.#commands[identifier];
    if (!handler) throw `Command ${identifier} not allowed by ACL`;
    return JSON.parse(JSON.stringify(handler(args) ?? null));
  }

  #fail(code: string, message: string): never {
    throw { code, message };
  }

  #job(args: Record<string, unknown>, kind: T.Job["kind"]): T.Job {
    const gameSlug = String(args.gameSlug);
    if (this.queue.some((j) => j.gameSlug === gameSlug && ["queued", "running", "paused"].includes(j.status))) {
      this.#fail("already-queued", "a job for this game is already queued");
    }
    const job: T.Job = {
      id: this.#nextJob++,
      kind,
      gameSlug,
      library: (args.library as string) ?? this.folders[0]?.path ?? "",
      channel: ((args.channel as T.Channel) ?? "stable") as T.Channel,
      platform: "linux-x64",
      status: "queued",
      buildId: "b2",
      error: null,
      report: null,
      progress: null,
    };
    this.queue.push(job);
    this.emit("download:state", { type: "download-state", gameSlug, buildId: "b2", state: "queued", error: null });
    return job;
  }

  #findJob(args: Record<string, unknown>): T.Job {
    return this.queue.find((j) => j.id === args.id) ?? this.#fail("job-not-found", "job not found");
  }

  #changed(): void {
    this.emit("settings:changed", { type: "settings-changed" });
  }

  #commands: Record<string, Handler> = {
    "plugin:settings|ping": () => ({ area: "settings", version: "0.1.0" }),
    "plugin:settings|get_settings": () => this.settings,
    "plugin:settings|set_settings": (a) => {
      this.settings = { ...(a.settings as T.Settings) };
      this.#changed();
      return this.settings;
    },
    "plugin:settings|library_dir": () => "/home/you/Games",
    "plugin:settings|open_external": (a) => {
      const url = String(a.url);
      if (!/^https:\/\/[^/]/i.test(url)) throw "only https links can be opened";
      this.opened.push(url);
      return null;
    },

    "plugin:downloads|ping": () => ({ area: "downloads", version: "0.1.0" }),
    "plugin:downloads|list_libraries": () => this.folders,
    "plugin:downloads|add_library": (a) => {
      const path = String(a.path);
      if (!path.startsWith("/")) this.#fail("library", "the library folder must be an absolute path");
      if (!this.folders.some((f) => f.path === path)) {
        this.folders.push({ path, isDefault: false, availableBytes: null, totalBytes: null, games: 0 });
      }
      return this.folders;
    },
    "plugin:downloads|remove_library": (a) => {
      const folder = this.folders.find((f) => f.path === a.path);
      if (folder?.isDefault) this.#fail("library", "the default library cannot be removed");
      this.folders = this.folders.filter((f) => f.path !== a.path);
      return this.folders;
    },
    "plugin:downloads|installed_games": () => this.installed,
    "plugin:downloads|queue": () => this.queue,
    "plugin:downloads|enqueue_install": (a) => this.#job(a, "install"),
    "plugin:downloads|enqueue_update": (a) => this.#job(a, "update"),
    "plugin:downloads|enqueue_repair": (a) => this.#job(a, "repair"),
    "plugin:downloads|enqueue_uninstall": (a) => this.#job(a, "uninstall"),
    "plugin:downloads|pause": (a) => {
      const job = this.#findJob(a);
      if (job.status === "queued" || job.status === "running") job.status = "paused";
      return null;
    },
    "plugin:downloads|resume": (a) => {
      const job = this.#findJob(a);
      if (job.status === "paused" || job.status === "failed") {
        job.status = "queued";
        job.error = null;
      }
      return null;
    },
    "plugin:downloads|cancel": (a) => {
      const job = this.#findJob(a);
      if (!["done", "cancelled"].includes(job.status)) job.status = "cancelled";
      return null;
    },
    "plugin:downloads|move_job": (a) => {
      const job = this.#findJob(a);
      this.queue = this.queue.filter((j) => j !== job);
      this.queue.splice(Math.min(Number(a.position), this.queue.length), 0, job);
      return null;
    },
    "plugin:downloads|set_bandwidth_limit": (a) => {
      const limit = (a.kibPerSecond as number | null) || null;
      if (limit !== this.settings.downloadLimitKib) {
        this.settings = { ...this.settings, downloadLimitKib: limit };
        this.#changed();
      }
      return null;
    },

    "plugin:play|ping": () => ({ area: "play", version: "0.1.0" }),
    "plugin:play|launch": (a) => {
      const gameSlug = String(a.gameSlug);
      if (!this.installed.some((g) => g.gameSlug === gameSlug)) this.#fail("not-installed", "This game isn't installed.");
      this.running.push({ gameSlug, sessionId: "s1", pid: 4242, startedAt: now });
      this.emit("play:state", { type: "play-state", gameSlug, state: "running", error: null });
      return { sessionId: "s1", offline: false, saves: { kind: "up-to-date" }, savesError: null };
    },
    "plugin:play|running": () => this.running,
    "plugin:play|force_stop": (a) => {
      this.running = this.running.filter((r) => r.gameSlug !== a.gameSlug);
      return null;
    },
    "plugin:play|get_launch_options": (a) =>
      this.launchOptions[String(a.gameSlug)] ?? { extraArgs: "", env: {}, skipCloudSaves: false },
    "plugin:play|set_launch_options": (a) => {
      this.launchOptions[String(a.gameSlug)] = a.options as T.LaunchOptions;
      this.#changed();
      return a.options;
    },
    "plugin:play|playtime": () => ({
      totalSeconds: 3600,
      lastPlayedAt: now,
      unsyncedSeconds: 0,
      unsyncedSessions: 0,
      runningSince: null,
      recent: [],
    }),
    "plugin:play|saves_status": () => ({
      enabled: true,
      root: "/home/you/.local/share/game",
      slot: "default",
      baseRevisionId: null,
      syncedAt: now,
      localChanged: false,
      localFiles: 2,
      localSize: 2048,
      localModifiedAt: now,
      queuedAt: null,
      conflict: null,
      lastError: null,
      backups: [],
    }),
    "plugin:play|save_conflict": () => null,
    "plugin:play|resolve_conflict": () => ({ kind: "up-to-date" }),
    "plugin:play|save_backups": () => [],
    "plugin:play|restore_backup": () => null,
    "plugin:play|news": () => ({ items: [], unread: 0, offline: false, cachedAt: null }),
    "plugin:play|mark_news_read": () => 0,

    "plugin:update|ping": () => ({ area: "update", version: "0.1.0" }),
    "plugin:update|update_status": () => this.updateStatus,
    "plugin:update|check_update": () => {
      this.emit("update:state", { type: "update-state", state: "checking", version: null, error: null });
      if (this.offer) {
        this.updateStatus = { ...this.updateStatus, available: this.offer };
        this.emit("update:state", { type: "update-state", state: "available", version: this.offer.version, error: null });
      } else {
        this.emit("update:state", { type: "update-state", state: "up-to-date", version: null, error: null });
      }
      return this.offer;
    },
    "plugin:update|download_update": () => {
      if (!this.updateStatus.available) this.#fail("nothing-to-install", "no update has been downloaded");
      const ready = { ...this.updateStatus.available, ready: true };
      this.updateStatus = { ...this.updateStatus, available: ready };
      return ready;
    },
    "plugin:update|install_and_restart": (a) => {
      if (!a.force && this.running.length) this.#fail("busy", "not now: a game is running");
      return null;
    },
    "plugin:update|get_update_settings": () => ({ channel: this.settings.updateChannel }),
    "plugin:update|set_update_settings": (a) => a.settings,

    "plugin:account|ping": () => ({ area: "account", version: "0.1.0" }),
    "plugin:account|status": () => this.status,
    "plugin:account|library": () => {
      if (!this.status.signedIn) this.#fail("not-signed-in", "Sign in first.");
      return this.library;
    },
    "plugin:account|store_games": (a) => {
      const from = Number(a.cursor ?? 0);
      const items = this.library.data.items;
      const to = this.storePageSize === null ? items.length : from + this.storePageSize;
      return {
        data: {
          items: items.slice(from, to).map((e) => ({
            id: e.game.id,
            slug: e.game.slug,
            title: e.game.title,
            short: "A game.",
            capsuleUrl: null,
            iconUrl: null,
            platforms: ["linux-x64"],
            price: { model: "free", display: "Free" },
            releasedAt: now,
          })),
          nextCursor: to < items.length ? String(to) : null,
        },
        offline: false,
        cachedAt: null,
      };
    },
    "plugin:account|game": (a) => {
      const entry = this.library.data.items.find((e) => e.game.slug === a.slug);
      if (!entry) this.#fail("not-found", "There is no such game.");
      const needs = (memoryMb: number) => ({ os: "Any recent", cpu: "4 cores", memoryMb, gpu: "Vulkan 1.2", storageMb: 4096 });
      const data: T.GameDetail = {
        ...entry.game,
        short: "A game.",
        descriptionMd: "## Story\n\nA short game for tests.",
        media: ["#266bd9", "#12503a", "#6b3fb8"].map((colour, i) => ({
          id: `shot-${i + 1}`,
          kind: "screenshot" as const,
          url: `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="16" height="9"><rect width="16" height="9" fill="${colour}"/></svg>`)}`,
          altText: `Level ${i + 1}`,
          captionsUrl: null,
        })),
        ageRating: { system: "PEGI", rating: 12, descriptors: ["violence", "in-game-purchases"] },
        systemRequirements: {
          "linux-x64": { minimum: needs(4096), recommended: needs(8192) },
          "windows-x64": { minimum: needs(4096), recommended: needs(8192) },
        },
        platforms: ["linux-x64", "windows-x64"],
        price: { model: "free", display: "Free" },
        releasedAt: now,
        cloudSaves: {
          enabled: entry.cloudSaves,
          unity: null,
          platforms:
            this.savePlatforms[entry.game.slug] ??
            (entry.cloudSaves ? { "linux-x64": { root: `{home}/.${entry.game.slug}`, include: ["**"], exclude: [] } } : {}),
        },
      };
      return { data, offline: false, cachedAt: null };
    },
    "plugin:account|news": () => ({ data: { items: [], nextCursor: null }, offline: false, cachedAt: null }),
    "plugin:account|claim": (a) => ({
      game: { id: `g-${a.slug}`, slug: a.slug, title: String(a.slug) },
      source: "claim",
      acquiredAt: now,
    }),
    "plugin:account|sign_in": () => {
      this.status = { ...this.status, signedIn: true, person: { sub: "u1", name: "Ada", email: "ada@example.test" } };
      this.emit("account:state", { type: "account-state", signedIn: true, name: "Ada" });
      return this.status.person;
    },
    "plugin:account|cancel_sign_in": () => null,
    "plugin:account|sign_out": () => {
      this.status = { ...this.status, signedIn: false, person: null };
      this.emit("account:state", { type: "account-state", signedIn: false, name: null });
      return null;
    },
    "plugin:account|set_offline_mode": (a) => {
      this.status = { ...this.status, offlineMode: Boolean(a.on), online: !a.on };
      this.emit("account:state", { type: "account-state", signedIn: this.status.signedIn, name: null });
      return this.status;
    },
    "plugin:account|me": () => this.status.person,

    "plugin:event|listen": (a) => {
      const id = this.#nextId++;
      this.#listeners.set(id, { event: String(a.event), handler: Number(a.handler) });
      return id;
    },
    "plugin:event|unlisten": (a) => {
      this.#listeners.delete(Number(a.eventId));
      return null;
    },
  };

  /** The page's commands (the event plugin's two aside). */
  commandIdentifiers(): string[] {
    return Object.keys(this.#commands).filter((id) => !id.startsWith("plugin:event|"));
  }
}
