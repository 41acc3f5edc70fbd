import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeCore, sampleEntry } from "../testing/fake-core";
import { LauncherStore } from "./store.svelte";
import { toasts } from "./toasts.svelte";
import type { InstalledGame, Job } from "./types";

let core: FakeCore;
let store: LauncherStore;

// Lets every pending answer and the refreshes it starts settle.
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
};
const toastTexts = () => toasts.items.map((t) => `${t.kind}: ${t.text}`);

const installed = (slug: string, buildId = "b1", platform: InstalledGame["platform"] = "linux-x64"): InstalledGame => ({
  gameSlug: slug,
  library: "/home/you/Games",
  dir: `/home/you/Games/${slug}`,
  buildId,
  version: "1.0.0",
  channel: "stable",
  platform,
  installedAt: 0,
  sizeBytes: 10,
  launchExe: "game",
});

const job = (id: number, slug: string, kind: Job["kind"], status: Job["status"]): Job => ({
  id,
  kind,
  gameSlug: slug,
  library: "/home/you/Games",
  channel: "stable",
  platform: "linux-x64",
  status,
  buildId: "b2",
  error: null,
  report: null,
  progress: null,
});

beforeEach(() => {
  core = new FakeCore().install();
  store = new LauncherStore();
});
afterEach(async () => {
  await store.reset();
  toasts.clear();
});

describe("start", () => {
  it("subscribes and refreshes once however often it is called", async () => {
    store.start();
    store.start();
    await settle();
    store.start();
    await settle();
    expect(core.listenerCount()).toBe(10);
    expect(core.callsOf("plugin:account|status")).toHaveLength(1);
    expect(core.callsOf("plugin:account|library")).toHaveLength(1);
    expect(store.entries.map((e) => e.game.slug)).toEqual(["orbit-racer", "tiny-farm"]);
    expect(store.settings?.theme).toBe("system");
    expect(store.title("orbit-racer")).toBe("Orbit Racer");
  });

  it("skips the library while signed out", async () => {
    core.status = { ...core.status, signedIn: false, person: null };
    store.start();
    await settle();
    expect(core.callsOf("plugin:account|library")).toHaveLength(0);
    expect([store.library, store.libraryError, store.libraryLoaded, store.entries]).toEqual([null, null, true, []]);
  });

  it("still asks for the library when the status fails", async () => {
    core.script("plugin:account|status", () => {
      throw { code: "network", message: "down" };
    });
    store.start();
    await settle();
    expect([store.status, store.signedIn, store.offline]).toEqual([null, false, false]);
    expect(core.callsOf("plugin:account|library")).toHaveLength(1);
  });
});

describe("library refresh", () => {
  it("keeps the last list on failure, records the error, and clears it on success", async () => {
    await store.refreshLibrary();
    core.script("plugin:account|library", () => {
      throw { message: "no code" };
    });
    await store.refreshLibrary();
    expect(store.entries).toHaveLength(2);
    expect(store.libraryError).toEqual({ code: "error", message: "no code" });
    core.script("plugin:account|library", () => {
      throw { code: "odd" };
    });
    await store.refreshLibrary();
    expect(store.libraryError).toEqual({ code: "odd", message: "Something went wrong. Try again." });
    core.script("plugin:account|library", () => core.library);
    await store.refreshLibrary();
    expect(store.libraryError).toBeNull();
  });
});

describe("lookups", () => {
  it("names a slug nobody named from the slug itself", () => {
    expect(store.title("orbit-racer")).toBe("Orbit racer");
  });

  it("finds updates only for the installed platform's channel", async () => {
    await store.refreshLibrary();
    store.installed = [installed("orbit-racer", "b1")];
    expect(store.updateFor("orbit-racer")?.buildId).toBe("b2");
    store.installed = [installed("orbit-racer", "b2")];
    expect(store.updateFor("orbit-racer")).toBeUndefined();
    store.installed = [installed("orbit-racer", "b1", "windows-x64")];
    expect(store.updateFor("orbit-racer")).toBeUndefined();
    expect(store.updateFor("tiny-farm")).toBeUndefined();
  });

  it("picks the channel list of this computer or of the installed build", () => {
    const entry = sampleEntry("g", "G");
    entry.channels = {
      "macos-x64": [{ channel: "stable", buildId: "m", version: "1" }],
      "linux-x64": [{ channel: "stable", buildId: "l", version: "1" }],
    };
    expect(store.channelsOf(entry).platform).toBe("linux-x64");
    const mac = store.channelsOf(entry, installed("g", "m", "macos-x64"));
    expect([mac.platform, mac.channels[0].buildId]).toEqual(["macos-x64", "m"]);
  });
});

describe("events", () => {
  beforeEach(async () => {
    store.start();
    await settle();
  });

  it("moves download progress in place without a command", async () => {
    core.queue = [job(1, "orbit-racer", "install", "running")];
    await store.refreshQueue();
    const before = core.calls.length;
    const held = store.queue[0];
    core.emit("download:progress", { gameSlug: "orbit-racer", buildId: "b2", bytesDone: 300, bytesTotal: 200, bytesPerSecond: 10 });
    expect(held.progress).toEqual({ phase: "downloading", bytesDone: 300, bytesTotal: 200, bytesPerSecond: 10, etaSeconds: 0 });
    core.emit("download:progress", { gameSlug: "orbit-racer", buildId: "b2", bytesDone: 50, bytesTotal: 200, bytesPerSecond: 0 });
    expect(store.queue[0].progress?.etaSeconds).toBeNull();
    expect(core.calls.length).toBe(before);
  });

  it("notes the job before the refresh, so a finished install still says ready", async () => {
    core.queue = [job(1, "orbit-racer", "install", "running"), job(2, "tiny-farm", "repair", "running")];
    await store.refreshQueue();
    core.queue = core.queue.map((j) => ({ ...j, status: "done" as const }));
    core.emit("download:state", { gameSlug: "orbit-racer", buildId: "b2", state: "done", error: null });
    core.emit("download:state", { gameSlug: "tiny-farm", buildId: "b2", state: "done", error: null });
    core.emit("download:state", { gameSlug: "tiny-farm", buildId: "b2", state: "failed", error: null });
    await settle();
    expect(toastTexts()).toEqual(["success: Orbit Racer is ready to play.", "error: Tiny Farm: the download failed."]);
    expect(store.queue.every((j) => j.status === "done")).toBe(true);
    expect(core.callsOf("plugin:downloads|installed_games").length).toBeGreaterThanOrEqual(3);
  });

  it.each([
    [{ state: "failed", error: null }, ["error: Couldn't start Orbit Racer."]],
    [{ state: "failed", error: "No binary." }, ["error: Couldn't start Orbit Racer. No binary."]],
    [{ state: "exited", error: null }, []],
    [
      { state: "exited", error: null, playtimeError: { code: "io", message: "Play time not recorded." } },
      ["error: Orbit Racer: Play time not recorded."],
    ],
  ])("play:state %j", async (payload, texts) => {
    core.emit("play:state", { gameSlug: "orbit-racer", ...payload });
    expect(toastTexts()).toEqual(texts);
    expect(store.playTicks["orbit-racer"] ?? 0).toBe(payload.state === "exited" ? 1 : 0);
  });

  it("records save conflicts and clears them, and the toasts asking for a choice, only on a settled outcome", () => {
    const conflict = { slot: "default" } as never;
    const asking = [
      "error: Orbit Racer: the saves on this computer and in the cloud both changed. Open the game to choose which to keep.",
      "error: Couldn't start Orbit Racer. Choose first.",
    ];
    core.emit("play:save-conflict", { gameSlug: "orbit-racer", conflict });
    core.emit("play:state", { gameSlug: "orbit-racer", state: "failed", error: "Choose first." });
    core.emit("play:state", { gameSlug: "tiny-farm", state: "failed", error: "No binary." });
    expect(toastTexts()).toEqual([...asking, "error: Couldn't start Tiny Farm. No binary."]);
    expect(store.conflicts["orbit-racer"]).toEqual(conflict);
    core.emit("play:saves", { gameSlug: "orbit-racer", phase: "after-exit", outcome: null, error: null });
    core.emit("play:saves", { gameSlug: "orbit-racer", phase: "after-exit", outcome: { kind: "conflict", conflict }, error: null });
    expect(store.conflicts["orbit-racer"]).toBeDefined();
    expect(toastTexts()).toHaveLength(3);
    core.emit("play:saves", { gameSlug: "orbit-racer", phase: "resolve", outcome: { kind: "uploaded", revisionId: "r" }, error: null });
    expect(store.conflicts["orbit-racer"]).toBeUndefined();
    expect(toastTexts()).toEqual(["error: Couldn't start Tiny Farm. No binary."]);
    expect(store.playTicks["orbit-racer"]).toBe(3);
  });

  it("forgets a remembered save conflict that a choice finds the launcher doesn't hold", () => {
    const conflict = { slot: "default" } as never;
    core.emit("play:save-conflict", { gameSlug: "orbit-racer", conflict });
    const offline = { code: "offline", message: "Cloud saves need a connection to the Tovrin Launcher server." };
    core.emit("play:saves", { gameSlug: "orbit-racer", phase: "resolve", outcome: null, error: offline });
    expect(store.conflicts["orbit-racer"]).toEqual(conflict);
    const none = { code: "no-conflict", message: "There is no save conflict to resolve for this game." };
    core.emit("play:saves", { gameSlug: "orbit-racer", phase: "resolve", outcome: null, error: none });
    expect(store.conflicts["orbit-racer"]).toBeUndefined();
    expect(toastTexts()).toEqual([]);
    expect(store.playTicks["orbit-racer"]).toBe(2);
  });

  it("follows the update's states", async () => {
    core.emit("update:state", { state: "failed", version: null, error: "network" });
    expect([store.update.state, store.update.error]).toEqual(["failed", "network"]);
    core.emit("update:progress", { done: 5, total: 10 });
    core.emit("update:state", { state: "available", version: "0.2.0", error: null });
    expect(store.update.error).toBeNull();
    expect(store.update.progress).toEqual({ done: 5, total: 10 });
    await settle();
    expect(core.callsOf("plugin:update|update_status")).toHaveLength(2);
  });

  it("re-reads the account and library on account:state", async () => {
    core.status = { ...core.status, signedIn: false, person: null };
    core.emit("account:state", { signedIn: false, name: null });
    await settle();
    expect(store.signedIn).toBe(false);
    expect(store.library).toBeNull();
  });
});

describe("actions", () => {
  it("records a launch's save conflict without a toast", async () => {
    const conflict = { slot: "default", local: {}, cloud: {}, detectedAt: "", cloudHead: "h" };
    core.script("plugin:play|launch", () => {
      throw { code: "save-conflict", message: "both changed" };
    });
    core.script("plugin:play|saves_status", () => ({ conflict }));
    expect(await store.launch("orbit-racer")).toBeNull();
    expect(store.conflicts["orbit-racer"]).toEqual(conflict);
    expect(toasts.items).toHaveLength(0);
  });

  it("tells nobody of a launch whose presser is no longer the one signed in", async () => {
    const conflict = { slot: "default", local: {}, cloud: {}, detectedAt: "", cloudHead: "h" };
    core.script("plugin:play|saves_status", () => ({ conflict }));
    const refusals = [
      { code: "account-changed", message: "The account this began for is no longer the one signed in." },
      { code: "not-signed-in", message: "You're not signed in." },
      { code: "save-conflict", message: "both changed" },
    ];
    store.start();
    await settle();
    for (const next of [{ sub: "u2", name: "Bo", email: "bo@example.test" }, null]) {
      for (const refusal of refusals) {
        await store.refreshStatus();
        core.script("plugin:play|launch", () => {
          throw refusal;
        });
        const release = core.hold("plugin:play|launch");
        const pending = store.launch("orbit-racer");
        core.status = { ...core.status, signedIn: next !== null, person: next };
        await store.refreshStatus();
        core.emit("play:state", { gameSlug: "orbit-racer", state: "failed", error: refusal.message });
        await settle();
        release();
        expect(await pending).toBeNull();
        expect([refusal.code, toastTexts(), Object.keys(store.conflicts)]).toEqual([refusal.code, [], []]);
        core.status = { ...core.status, signedIn: true, person: { sub: "u1", name: "Ada", email: "ada@example.test" } };
      }
    }
  });

  it("stays quiet when the conflict can't be read either", async () => {
    core.script("plugin:play|launch", () => {
      throw { code: "save-conflict", message: "both changed" };
    });
    core.script("plugin:play|saves_status", () => {
      throw "down";
    });
    expect(await store.launch("orbit-racer")).toBeNull();
    expect([Object.keys(store.conflicts), toasts.items]).toEqual([[], []]);
  });

  it("warns once about a failed save sync and yields the launch", async () => {
    core.installed = [installed("orbit-racer")];
    core.script("plugin:play|launch", () => ({
      sessionId: "s",
      offline: false,
      saves: null,
      savesError: { code: "network", message: "No connection." },
    }));
    expect((await store.launch("orbit-racer"))?.sessionId).toBe("s");
    expect(toastTexts()).toEqual([
      "info: Cloud saves: No connection. The game started with the saves on this computer.",
    ]);
  });

  it("says when a launched game's play time isn't recorded", async () => {
    store.start();
    await settle();
    core.installed = [installed("orbit-racer")];
    core.script("plugin:play|launch", () => ({
      sessionId: "s",
      offline: false,
      saves: null,
      savesError: null,
      playtimeError: { code: "io", message: "Play time not recorded." },
    }));
    expect((await store.launch("orbit-racer"))?.sessionId).toBe("s");
    expect(toastTexts()).toEqual(["error: Orbit Racer: Play time not recorded."]);
    // The same sentence again when the game exits adds no second toast.
    core.emit("play:state", {
      gameSlug: "orbit-racer",
      state: "exited",
      error: null,
      playtimeError: { code: "io", message: "Play time not recorded." },
    });
    expect(toastTexts()).toEqual(["error: Orbit Racer: Play time not recorded."]);
  });

  // The core answers a refused launch and also sends "failed" with the same sentence, in
  // either order: the player reads it once.
  it.each([
    ["the event first", true],
    ["the answer first", false],
  ])("shows a refused launch once, %s", async (_order, eventFirst) => {
    store.start();
    await settle();
    const refusal = "The save folder /saves isn't there as it was at the last sync.";
    const failed = () => core.emit("play:state", { gameSlug: "orbit-racer", state: "failed", error: refusal });
    core.script("plugin:play|launch", () => {
      if (eventFirst) failed();
      throw { code: "save-root", message: refusal };
    });
    expect(await store.launch("orbit-racer")).toBeNull();
    if (!eventFirst) failed();
    expect(toastTexts()).toEqual([`error: Couldn't start ${store.title("orbit-racer")}. ${refusal}`]);
  });

  it("names the game in a failed install", async () => {
    await store.refreshLibrary();
    core.queue = [job(1, "orbit-racer", "install", "queued")];
    expect(await store.install("orbit-racer")).toBeNull();
    expect(toastTexts()).toEqual(["error: Couldn't install Orbit Racer. a job for this game is already queued"]);
  });

  it("queues and refreshes the queue", async () => {
    const queued = await store.install("tiny-farm");
    expect(queued?.gameSlug).toBe("tiny-farm");
    expect(store.queue.map((j) => j.gameSlug)).toEqual(["tiny-farm"]);
  });

  it("ends a cancelled sign-in quietly", async () => {
    const release = core.hold("plugin:account|sign_in");
    core.script("plugin:account|sign_in", () => {
      throw { code: "sign-in-cancelled", message: "Sign-in was cancelled." };
    });
    const pending = store.signIn();
    expect(store.signingIn).toBe(true);
    await store.cancelSignIn();
    expect(store.signingIn).toBe(false);
    release();
    expect(await pending).toBe(false);
    expect([store.signingIn, toasts.items.length]).toEqual([false, 0]);
  });

  it("greets a signed-in person by name", async () => {
    core.status = { ...core.status, signedIn: false, person: null };
    await store.refreshStatus();
    expect(await store.signIn()).toBe(true);
    expect(toastTexts()).toEqual(["success: Signed in as Ada."]);
    expect(store.entries).toHaveLength(2);
  });

  it("keeps the status on an empty offline-mode answer and still refreshes the library", async () => {
    await store.refreshStatus();
    const before = store.status;
    core.script("plugin:account|set_offline_mode", () => null);
    await store.setOfflineMode(true);
    expect(store.status).toEqual(before);
    expect(core.callsOf("plugin:account|library")).toHaveLength(1);
  });

  it.each([
    [true, "error: Couldn't turn on offline mode. nope"],
    [false, "error: Couldn't go back online. nope"],
  ])("reports a failed offline switch to %s", async (on, text) => {
    core.script("plugin:account|set_offline_mode", () => {
      throw "nope";
    });
    await store.setOfflineMode(on);
    expect(toastTexts()).toEqual([text]);
  });
});

describe("reset", () => {
  it("unsubscribes, forgets everything and can start again", async () => {
    store.start();
    await settle();
    store.tick("x");
    await store.reset();
    expect(core.listenerCount()).toBe(0);
    expect([store.started, store.status, store.queue, store.playTicks, store.update.dismissed]).toEqual([
      false,
      null,
      [],
      {},
      false,
    ]);
    store.start();
    await settle();
    expect(core.listenerCount()).toBe(10);
  });
});
