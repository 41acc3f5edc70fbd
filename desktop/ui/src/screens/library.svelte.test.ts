import { flushSync } from "svelte";
import { beforeEach, describe, expect, it } from "vitest";
import { store } from "../lib/store.svelte";
import type * as T from "../lib/types";
import { sampleEntry, sampleInstalled, type FakeCore } from "../testing/fake-core";
import { button, freshPage, render, settle, toastTexts } from "../testing/mount";
import LibraryGamePage from "./LibraryGamePage.svelte";
import LibraryPage from "./LibraryPage.svelte";
import LibraryRoute from "./LibraryRoute.svelte";

let core: FakeCore;
beforeEach(async () => {
  core = await freshPage();
  history.replaceState(null, "", "#/library");
});

async function started() {
  store.start();
  await settle();
}

const cardTexts = (root: HTMLElement) =>
  [...root.querySelectorAll("article")].map((a) => [a.querySelector("h2")?.textContent, a.querySelector(".status")?.textContent]);

describe("LibraryPage", () => {
  it("shows each game's status and counts what is shown", async () => {
    core.installed = [sampleInstalled("orbit-racer", { buildId: "b1", version: "1.0.0" })];
    core.queue = [
      { id: 7, kind: "repair", gameSlug: "tiny-farm", library: "", channel: "stable", platform: "linux-x64", status: "running", buildId: "b2", error: null, report: null, progress: { phase: "verifying", bytesDone: 1, bytesTotal: 4, bytesPerSecond: 0, etaSeconds: null } },
    ];
    await started();
    const root = render(LibraryPage);
    await settle();
    expect(cardTexts(root)).toEqual([
      ["Orbit Racer", "Update available"],
      ["Tiny Farm", "Checking 25%"],
    ]);
    expect(root.querySelector("[role=status]")?.textContent).toBe("2 games shown");
    expect(root.querySelector(".chips")?.textContent).toContain("Updates\u00a01");
    const cover = root.querySelector<HTMLAnchorElement>("article a")!;
    expect(cover.getAttribute("href")).toBe("#/library/orbit-racer");
    expect(document.getElementById(cover.getAttribute("aria-describedby")!)?.textContent).toBe("Update available");
    expect(root.querySelector("[aria-label='Update Orbit Racer to 1.1.0']")?.getAttribute("tabindex")).toBe("0");
    expect([...root.querySelectorAll("article a[href='#/downloads']")].map((a) => a.getAttribute("tabindex"))).toEqual(["-1"]);
  });

  it("finds nothing, then shows all games again", async () => {
    await started();
    const root = render(LibraryPage);
    await settle();
    const search = root.querySelector<HTMLInputElement>("input[type=search]")!;
    search.value = "zzz";
    search.dispatchEvent(new Event("input"));
    flushSync();
    expect(root.textContent).toContain("No games match.");
    expect(root.querySelector("[role=status]")?.textContent).toBe("0 games shown");
    button(root, "Show all games").click();
    flushSync();
    expect(search.value).toBe("");
    expect(cardTexts(root)).toHaveLength(2);
  });

  it("disables Install but not Play while offline and installs with a toast when online", async () => {
    core.installed = [sampleInstalled("orbit-racer")];
    core.status = { ...core.status, online: false };
    await started();
    let root = render(LibraryPage);
    await settle();
    expect(cardTexts(root)[0][1]).toBe("Installed · plays offline");
    expect(root.querySelector<HTMLButtonElement>("[aria-label='Play Orbit Racer']")?.disabled).toBe(false);
    expect(root.querySelector<HTMLButtonElement>("[aria-label='Install Tiny Farm']")?.disabled).toBe(true);

    core = await freshPage();
    await started();
    root = render(LibraryPage);
    await settle();
    root.querySelector<HTMLButtonElement>("[aria-label='Install Tiny Farm']")!.click();
    await settle();
    expect(core.callsOf("plugin:downloads|enqueue_install")).toEqual([{ gameSlug: "tiny-farm", library: null, channel: null }]);
    expect(toastTexts()).toContain("info: Tiny Farm is downloading.");
    expect(cardTexts(root)[1][1]).toBe("Waiting to download");
  });

  it("tells an install that waits behind a running job that it waits", async () => {
    core.queue = [
      { id: 7, kind: "install", gameSlug: "tiny-farm", library: "", channel: "stable", platform: "linux-x64", status: "running", buildId: "b2", error: null, report: null, progress: null },
    ];
    await started();
    const root = render(LibraryPage);
    await settle();
    root.querySelector<HTMLButtonElement>("[aria-label='Install Orbit Racer']")!.click();
    await settle();
    expect(toastTexts()).toEqual(["info: Orbit Racer is waiting to download."]);
    expect(cardTexts(root)[0][1]).toBe("Waiting to download");
  });

  it("never says a game that is playing has not been played", async () => {
    core.installed = [sampleInstalled("orbit-racer")];
    core.running = [{ gameSlug: "orbit-racer", sessionId: "s1", pid: 1, startedAt: new Date().toISOString() }];
    core.library.data.items[0].playtime = { totalSeconds: 0, lastPlayedAt: null };
    core.library.data.items[1].playtime = { totalSeconds: 0, lastPlayedAt: null };
    await started();
    const root = render(LibraryPage);
    await settle();
    const times = [...root.querySelectorAll("article .time")].map((p) => p.textContent);
    expect(cardTexts(root)[0][1]).toBe("Playing now");
    expect(times).toEqual(["Less than a minute", "Not played yet"]);

    const now = new Date().toISOString();
    core.script("plugin:play|playtime", () => ({ totalSeconds: 0, lastPlayedAt: now, unsyncedSeconds: 0, unsyncedSessions: 0, runningSince: now, recent: [] }));
    const game = render(LibraryGamePage, { slug: "orbit-racer" });
    await settle();
    expect(game.querySelector(".figure")?.textContent?.trim()).toBe("Less than a minute");
    expect(game.textContent).toContain("Last played just now");
    expect(game.textContent).not.toContain("Not played yet");
  });

  it("puts only the rows near the view in the page and renders the one the keys move to", async () => {
    const name = (i: number) => String(i).padStart(2, "0");
    core.library.data.items = Array.from({ length: 60 }, (_, i) => sampleEntry(`game-${name(i)}`, `Game ${name(i)}`));
    await started();
    const root = render(LibraryPage);
    await settle();
    // Without layout the grid has one column: sixty rows, a few of them rendered.
    const grid = root.querySelector<HTMLElement>("[role=grid][aria-label='Your games']")!;
    const rows = () => [...grid.querySelectorAll("[role=row]")].map((row) => Number(row.getAttribute("aria-rowindex")));
    expect(grid.getAttribute("aria-rowcount")).toBe("60");
    expect(rows().length).toBeLessThan(10);
    expect(rows()).toEqual(rows().map((_, i) => i + 1));
    expect(root.querySelector("[role=status]")?.textContent).toBe("60 games shown");
    const press = (key: string, ctrlKey = false) =>
      document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, ctrlKey, bubbles: true, cancelable: true }));
    grid.querySelector<HTMLElement>("[data-roving]")!.focus();
    press("End", true);
    expect(document.activeElement?.getAttribute("href")).toBe("#/library/game-59");
    expect(document.activeElement?.getAttribute("tabindex")).toBe("0");
    expect(rows()).toContain(60);
    press("ArrowUp");
    expect(document.activeElement?.getAttribute("href")).toBe("#/library/game-58");
    expect(grid.querySelectorAll("[tabindex='0'][data-roving]")).toHaveLength(1);
  });

  it.each<[string, (c: FakeCore) => void, string]>([
    ["signed out", (c) => (c.status = { ...c.status, signedIn: false, person: null }), "Sign in with Tovrin ID"],
    ["offline, never cached", (c) => c.script("plugin:account|library", () => { throw { code: "offline-not-cached", message: "x" }; }), "Your library needs a connection the first time. Games you already installed still play."],
    ["failed", (c) => c.script("plugin:account|library", () => { throw { code: "server", message: "Server down." }; }), "Couldn't load your library. Server down."],
    ["empty", (c) => (c.library = { ...c.library, data: { items: [] } }), "Claim a free game in the store and it shows up here, ready to install."],
  ])("%s", async (_name, arrange, text) => {
    arrange(core);
    await started();
    const root = render(LibraryPage);
    await settle();
    expect(root.textContent).toContain(text);
    expect(root.querySelector("article")).toBeNull();
  });
});

describe("LibraryRoute", () => {
  it("creates a fresh game page when the slug changes", async () => {
    history.replaceState(null, "", "#/library/orbit-racer");
    const root = render(LibraryRoute);
    await settle();
    expect(root.querySelector("h1")?.textContent).toBe("Orbit Racer");
    history.replaceState(null, "", "#/library/tiny-farm");
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    await settle();
    expect(root.querySelector("h1")?.textContent).toBe("Tiny Farm");
    expect(core.callsOf("plugin:play|news")).toEqual([{ gameSlug: "orbit-racer" }, { gameSlug: "tiny-farm" }]);
    history.replaceState(null, "", "#/library/%E0%A4%A");
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    await settle();
    expect(root.querySelector("h1")?.textContent).toBe("Library");
  });
});

describe("LibraryGamePage", () => {
  async function page(slug = "orbit-racer") {
    await started();
    const root = render(LibraryGamePage, { slug });
    await settle();
    return root;
  }

  it("installs at once with the default folder when there is one folder and one channel", async () => {
    const root = await page();
    button(root, "Install").click();
    await settle();
    expect(core.callsOf("plugin:downloads|enqueue_install")).toEqual([{ gameSlug: "orbit-racer", library: "/home/you/Games", channel: "stable" }]);
    expect(root.querySelector("[role=progressbar]")?.getAttribute("aria-valuenow")).toBe("0");
    expect(root.textContent).toContain("Waiting");
    expect(() => button(root, "Pause")).toThrow();
  });

  it("asks where with two folders, and only where", async () => {
    core.folders = [...core.folders, { path: "/mnt/games", isDefault: false, availableBytes: null, totalBytes: null, games: 0 }];
    const root = await page();
    button(root, "Install").click();
    await settle();
    const dialog = document.querySelector("[role=dialog]")!;
    expect([...dialog.querySelectorAll("legend")].map((l) => l.textContent)).toEqual(["Where"]);
    expect(dialog.textContent).toContain("/mnt/games (free space unknown)");
    dialog.querySelectorAll<HTMLInputElement>("input")[1].click();
    button(dialog, "Install").click();
    await settle();
    expect(core.callsOf("plugin:downloads|enqueue_install")).toEqual([{ gameSlug: "orbit-racer", library: "/mnt/games", channel: "stable" }]);
  });

  it("offers a channel switch only away from the installed channel", async () => {
    core.library.data.items[0].channels["linux-x64"].push({ channel: "beta", buildId: "b9", version: "2.0.0-beta" });
    core.installed = [sampleInstalled("orbit-racer")];
    const root = await page();
    const select = root.querySelector("select")!;
    expect(() => button(root, /Switch to/)).toThrow();
    select.value = "beta";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    flushSync();
    button(root, "Switch to beta (2.0.0-beta)").click();
    await settle();
    expect(core.callsOf("plugin:downloads|enqueue_update")).toEqual([{ gameSlug: "orbit-racer", channel: "beta" }]);
  });

  it("reloads saves and play time only when the game's tick moves", async () => {
    await page();
    expect(core.callsOf("plugin:play|saves_status")).toHaveLength(1);
    store.tick("tiny-farm");
    await settle();
    expect(core.callsOf("plugin:play|saves_status")).toHaveLength(1);
    core.emit("play:session", { type: "play-session", gameSlug: "orbit-racer" });
    await settle();
    expect(core.callsOf("plugin:play|saves_status")).toHaveLength(2);
    expect(core.callsOf("plugin:play|playtime")).toHaveLength(2);
  });

  it("offers to keep the cloud save when the save folder isn't there as it was, and only then", async () => {
    const away = "The save folder /media/you/Saves isn't there as it was at the last sync.";
    let missing = true;
    core.script("plugin:play|saves_status", () => ({
      enabled: true, root: "/media/you/Saves", slot: "default", baseRevisionId: "r1", syncedAt: null, localChanged: false,
      localFiles: 0, localSize: 0, localModifiedAt: null, queuedAt: null, conflict: null, backups: 0,
      lastError: missing ? away : null, ...(missing ? { lastErrorCode: "save-root-missing" } : {}),
    }));
    core.script("plugin:play|resolve_conflict", () => {
      missing = false;
      return { kind: "downloaded", revisionId: "r1", backup: null };
    });
    const root = await page();
    expect(root.textContent).toContain(`Couldn't sync: ${away}`);
    button(root, "Keep the cloud's").click();
    await settle();
    expect(core.callsOf("plugin:play|resolve_conflict")).toEqual([{ gameSlug: "orbit-racer", resolution: "keep_cloud" }]);
    expect(toastTexts()).toContain("success: Downloaded your cloud save into the save folder.");
    expect(core.callsOf("plugin:play|saves_status")).toHaveLength(2);
    expect(() => button(root, "Keep the cloud's")).toThrow();
  });

  it("offers no Keep the cloud's for a save folder behind a link that points at nothing", async () => {
    const broken = "The save folder /home/you/.my-game is reached through the link /home/you/Games, which points at /media/you/Games, a folder that isn't there.";
    core.script("plugin:play|saves_status", () => ({
      enabled: true, root: "/home/you/.my-game", slot: "default", baseRevisionId: "r1", syncedAt: null, localChanged: false,
      localFiles: 0, localSize: 0, localModifiedAt: null, queuedAt: null, conflict: null, backups: 0,
      lastError: broken, lastErrorCode: "save-root-link-broken",
    }));
    const root = await page();
    expect(root.textContent).toContain(`Couldn't sync: ${broken}`);
    expect(() => button(root, "Keep the cloud's")).toThrow();
  });

  it("says Off only while Don't sync is ticked, and follows the dialog's Save at once", async () => {
    // Installed, not played here: no save rules recorded, so the status finds no save folder.
    core.installed = [sampleInstalled("orbit-racer")];
    core.script("plugin:play|saves_status", () => ({
      enabled: false, root: null, slot: "default", baseRevisionId: null, syncedAt: null, localChanged: false,
      localFiles: 0, localSize: 0, localModifiedAt: null, queuedAt: null, conflict: null, lastError: null, backups: 0,
    }));
    const root = await page();
    const line = () => root.querySelector("[aria-labelledby^='saves-'] p")?.textContent;
    expect(line()).toBe("Not synced yet. Saves sync when you first play Orbit Racer on this computer.");
    const setSkip = async (ticked: boolean) => {
      button(root, "Launch options").click();
      await settle();
      const dialog = document.querySelector("[role=dialog]")!;
      const box = dialog.querySelector<HTMLInputElement>("input[type=checkbox]")!;
      box.checked = ticked;
      box.dispatchEvent(new Event("change"));
      flushSync();
      button(dialog, "Save").click();
      await settle();
    };
    await setSkip(true);
    expect(line()).toBe("Off for this game on this computer. Turn them on in Launch options.");
    await setSkip(false);
    expect(line()).toBe("Not synced yet. Saves sync when you first play Orbit Racer on this computer.");
    expect(core.callsOf("plugin:play|saves_status")).toHaveLength(1);
  });

  describe("with Don't sync cloud saves ticked", () => {
    const side = (deviceName: string): T.SaveSide => ({ revisionId: null, deviceName, time: "2026-01-02T10:00:00Z", size: 2048 });
    const conflict: T.SaveConflictInfo = { slot: "default", local: side("Desk"), cloud: side("Laptop"), detectedAt: "",
      cloudHead: { id: "r1", slot: "default", parentId: null, sha256: "0".repeat(64), size: 2048, deviceName: "Laptop", createdAt: "2026-01-02T10:00:00.000Z" } };
    const status = (fields: Partial<T.SavesStatus>) => () => ({
      enabled: true, root: "/home/you/.orbit-racer", slot: "default", baseRevisionId: "r0", syncedAt: null, localChanged: false,
      localFiles: 1, localSize: 10, localModifiedAt: null, queuedAt: null, conflict: null, lastError: null, backups: 0, ...fields,
    });
    const line = (root: HTMLElement) => [...root.querySelectorAll("[aria-labelledby^='saves-'] p")].map((p) => p.textContent);

    it("starts the game past a recorded conflict, which stays for later", async () => {
      core.installed = [sampleInstalled("orbit-racer")];
      core.launchOptions["orbit-racer"] = { extraArgs: "", env: {}, skipCloudSaves: true };
      core.script("plugin:play|saves_status", status({ conflict }));
      const root = await page();
      expect(root.textContent).toContain("Your saves need a decision.");
      button(root, "Play").click();
      await settle();
      expect(core.callsOf("plugin:play|launch")).toEqual([{ gameSlug: "orbit-racer" }]);
      expect(button(root, "Playing").disabled).toBe(true);
      expect(root.textContent).toContain("Your saves need a decision.");
    });

    it("shows the conflict as this computer's saves stand after a play past it, and one press settles it", async () => {
      // Found before the play, older than the cloud's; the play saved more since.
      const found = { ...conflict, local: { ...side("Desk"), time: "2026-01-01T09:00:00Z" } };
      const now = { ...conflict, local: { ...side("Desk"), time: "2026-01-04T18:30:00Z", size: 9000 }, detectedAt: "later" };
      core.installed = [sampleInstalled("orbit-racer")];
      core.script("plugin:play|saves_status", status({ conflict: found }));
      core.script("plugin:play|save_conflict", () => now);
      core.script("plugin:play|resolve_conflict", () => ({ kind: "uploaded", revisionId: "r2" }));
      const root = await page();
      button(root, "Choose which to keep").click();
      await settle();
      const dialog = document.querySelector("[role=dialog]")!;
      expect(dialog.querySelector(".newer h3")?.textContent).toBe("This computer");
      expect(dialog.querySelector(".newer dl")?.textContent).toContain("9 KB");
      button(dialog, "Keep this computer's").click();
      await settle();
      expect(core.callsOf("plugin:play|resolve_conflict")).toEqual([{ gameSlug: "orbit-racer", resolution: "keep_local" }]);
      expect(document.querySelector("[role=dialog]")).toBeNull();
    });

    it("opens the conflict dialog only when asked, also while the game runs, and shows a way to close it", async () => {
      core.installed = [sampleInstalled("orbit-racer")];
      core.launchOptions["orbit-racer"] = { extraArgs: "", env: {}, skipCloudSaves: true };
      store.conflicts["orbit-racer"] = conflict;
      const dialog = () => document.querySelector("[role=dialog]");
      let root = await page();
      expect(dialog()).toBeNull();
      button(root, "Play").click();
      await settle();
      expect(button(root, "Playing").disabled).toBe(true);
      core.emit("play:save-conflict", { gameSlug: "orbit-racer", conflict: { ...conflict, detectedAt: "again" } });
      await settle();
      expect(dialog()).toBeNull();
      // A later visit while it runs.
      root = await page();
      expect(dialog()).toBeNull();
      button(root, "Choose which to keep").click();
      await settle();
      expect(dialog()).not.toBeNull();
      dialog()!.querySelector<HTMLButtonElement>("button[aria-label='Close']")!.click();
      await settle();
      expect(dialog()).toBeNull();
      expect(store.conflicts["orbit-racer"]).toBeDefined();
    });

    it("says that an upload waits while they're off", async () => {
      core.installed = [sampleInstalled("orbit-racer")];
      core.launchOptions["orbit-racer"] = { extraArgs: "", env: {}, skipCloudSaves: true };
      core.script("plugin:play|saves_status", status({ queuedAt: new Date(Date.now() - 120_000).toISOString() }));
      const root = await page();
      expect(line(root).slice(0, 2)).toEqual([
        "Off for this game on this computer. Turn them on in Launch options.",
        "Saved here 2 min ago; that upload waits until you turn them on again.",
      ]);
    });

    it("sends an uninstalled game's player to install it before Launch options", async () => {
      core.launchOptions["orbit-racer"] = { extraArgs: "", env: {}, skipCloudSaves: true };
      const root = await page();
      expect(() => button(root, "Launch options")).toThrow();
      expect(line(root)[0]).toBe("Off for this game on this computer. Once it's installed, you can turn them on in Launch options.");
    });

    it("says a sync waits for the next play, not the first, once unticked after a play here", async () => {
      core.installed = [sampleInstalled("orbit-racer")];
      core.script("plugin:play|saves_status", status({ enabled: false, root: null, baseRevisionId: null, localFiles: 0, localSize: 0 }));
      core.script("plugin:play|playtime", () => ({
        totalSeconds: 600, lastPlayedAt: "2026-01-05T10:00:00.000Z", unsyncedSeconds: 0, unsyncedSessions: 0, runningSince: null,
        recent: [{ id: "s1", gameId: "g-orbit-racer", deviceId: "d1", startedAt: "2026-01-05T09:50:00.000Z", endedAt: "2026-01-05T10:00:00.000Z" }],
      }));
      const root = await page();
      expect(line(root)[0]).toBe("Not synced yet. Saves sync when you next play Orbit Racer on this computer.");
    });
  });

  it("says before the first play that a game whose rules give no folder on Linux has no cloud saves here", async () => {
    core.installed = [sampleInstalled("orbit-racer")];
    core.script("plugin:play|saves_status", () => ({
      enabled: false, root: null, slot: "default", baseRevisionId: null, syncedAt: null, localChanged: false,
      localFiles: 0, localSize: 0, localModifiedAt: null, queuedAt: null, conflict: null, lastError: null, backups: 0,
    }));
    core.savePlatforms["orbit-racer"] = { "windows-x64": { root: "{documents}/Orbit", include: ["**"], exclude: [] } };
    const root = await page();
    expect(root.querySelector("[aria-labelledby^='saves-'] p")?.textContent).toBe(
      "Orbit Racer has no cloud saves on Linux. Its saves stay on this computer.",
    );
  });

  it("keeps the newer play time when the older answer arrives last", async () => {
    let totalSeconds = 600;
    core.script("plugin:play|playtime", () => ({ totalSeconds, lastPlayedAt: null, unsyncedSeconds: 0, unsyncedSessions: 0, runningSince: null, recent: [] }));
    const releaseFirst = core.hold("plugin:play|playtime");
    const root = await page();
    // The next call goes through at once; the first stays held.
    core.hold("plugin:play|playtime")();
    store.tick("orbit-racer");
    await settle();
    const figure = () => root.querySelector(".figure")?.textContent?.trim();
    expect(figure()).toBe("10 min");
    totalSeconds = 60;
    releaseFirst();
    await settle();
    expect(figure()).toBe("10 min");
  });

  it("keeps a game that left the library removable", async () => {
    core.installed = [sampleInstalled("gone-game", { sizeBytes: 3e9 })];
    const root = await page("gone-game");
    expect(root.textContent).toContain("Gone game isn't in your library.");
    button(root, "Uninstall").click();
    await settle();
    const dialog = document.querySelector("[role=dialog]")!;
    expect(dialog.textContent).toContain("This removes 3 GB of game files from this computer.");
    button(dialog, "Uninstall").click();
    await settle();
    expect(core.callsOf("plugin:downloads|enqueue_uninstall")).toEqual([{ gameSlug: "gone-game" }]);
  });

  describe("the conflict dialog", () => {
    const side = (deviceName: string, size = 2048): T.SaveSide => ({ revisionId: null, deviceName, time: "2026-01-02T10:00:00Z", size });
    const conflictOf = (size: number, cloud = "Laptop"): T.SaveConflictInfo => ({
      slot: "default", local: side("Desk", size), cloud: side(cloud), detectedAt: "",
      cloudHead: { id: "r1", slot: "default", parentId: null, sha256: "0".repeat(64), size: 2048, deviceName: cloud, createdAt: "2026-01-02T10:00:00.000Z" },
    });
    const dialog = () => document.querySelector<HTMLElement>("[role=dialog]");

    it("stays closed when it was closed during a slow look that redrew the sides", async () => {
      core.installed = [sampleInstalled("orbit-racer")];
      store.conflicts["orbit-racer"] = conflictOf(2048);
      core.script("plugin:play|save_conflict", () => conflictOf(9000));
      const release = core.hold("plugin:play|save_conflict");
      const root = await page();
      expect(dialog()).not.toBeNull();
      dialog()!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      await settle();
      expect(dialog()).toBeNull();
      const focused = document.activeElement;
      release();
      await settle();
      expect(dialog()).toBeNull();
      expect(document.activeElement).toBe(focused);
      expect(root.textContent).toContain("Your saves need a decision.");
    });

    it("sends each press after the launcher refused one with new sides", async () => {
      core.installed = [sampleInstalled("orbit-racer")];
      store.conflicts["orbit-racer"] = conflictOf(2048);
      // The look redraws this computer's side; then the cloud moves on twice while choosing.
      core.script("plugin:play|save_conflict", () => conflictOf(9000));
      const answers = [
        { kind: "conflict", conflict: conflictOf(9000, "Work desk") },
        { kind: "conflict", conflict: conflictOf(9000, "Sofa") },
        { kind: "uploaded", revisionId: "r2" },
      ];
      core.script("plugin:play|resolve_conflict", () => answers.shift());
      await page();
      for (let press = 0; press < 3 && dialog(); press++) {
        button(dialog()!, "Keep this computer's").click();
        await settle();
      }
      expect(core.callsOf("plugin:play|resolve_conflict")).toHaveLength(3);
      expect(dialog()).toBeNull();
      expect(toastTexts()).toContain("success: Kept the saves on this computer and uploaded them.");
    });
  });

  describe("after a save conflict is resolved", () => {
    const side = (deviceName: string): T.SaveSide => ({ revisionId: null, deviceName, time: "2026-01-02T10:00:00Z", size: 2048 });
    const conflict: T.SaveConflictInfo = { slot: "default", local: side("Desk"), cloud: side("Laptop"), detectedAt: "",
      cloudHead: { id: "r1", slot: "default", parentId: null, sha256: "0".repeat(64), size: 2048, deviceName: "Laptop", createdAt: "2026-01-02T10:00:00.000Z" } };
    const savesStatus = (withConflict: boolean) => ({
      enabled: true,
      syncedAt: null,
      localChanged: false,
      localFiles: 0,
      localSize: 0,
      queuedAt: null,
      lastError: null,
      conflict: withConflict ? conflict : null,
    });
    const focusedText = () => document.activeElement?.textContent?.trim();

    async function resolveFromTheAlert(reported = () => {}) {
      core.installed = [sampleInstalled("orbit-racer")];
      const root = await page();
      reported();
      await settle();
      const choose = button(root, "Choose which to keep");
      choose.focus();
      choose.click();
      await settle();
      const keepBoth = button(document.querySelector("[role=dialog]")!, "Keep both");
      keepBoth.focus();
      keepBoth.click();
      await settle();
      expect(document.querySelector("[role=dialog]")).toBeNull();
      return root;
    }

    it("moves the focus to the cloud saves card when the alert goes with the dialog", async () => {
      core.script("plugin:play|saves_status", () => savesStatus(false));
      const root = await resolveFromTheAlert(() => core.emit("play:save-conflict", { gameSlug: "orbit-racer", conflict }));
      expect(root.textContent).not.toContain("Your saves need a decision.");
      expect(focusedText()).toBe("Cloud saves");
      expect(document.activeElement?.tagName).toBe("H2");
    });

    it("gives the focus back to the opener, then to the card once the reloaded status drops the alert", async () => {
      let reported = true;
      core.script("plugin:play|saves_status", () => savesStatus(reported));
      const root = await resolveFromTheAlert();
      expect(focusedText()).toBe("Choose which to keep");
      reported = false;
      core.emit("play:saves", { gameSlug: "orbit-racer", phase: "resolve", outcome: { kind: "up-to-date" }, error: null });
      await settle();
      expect(root.textContent).not.toContain("Your saves need a decision.");
      expect(focusedText()).toBe("Cloud saves");
      expect(button(root, "Play").disabled).toBe(false);
    });

    it("leaves the focus alone when the user was elsewhere", async () => {
      core.script("plugin:play|saves_status", () => savesStatus(false));
      await started();
      store.conflicts["orbit-racer"] = conflict;
      const root = render(LibraryGamePage, { slug: "orbit-racer" });
      await settle();
      const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true });
      document.querySelector<HTMLElement>("[role=dialog]")!.dispatchEvent(escape);
      await settle();
      const back = root.querySelector<HTMLElement>("a.back")!;
      back.focus();
      core.emit("play:saves", { gameSlug: "orbit-racer", phase: "resolve", outcome: { kind: "up-to-date" }, error: null });
      await settle();
      expect(root.textContent).not.toContain("Your saves need a decision.");
      expect(document.activeElement).toBe(back);
    });

    it("keeps none of the last account's conflict for the next one signed in, in the same run", async () => {
      core.script("plugin:play|saves_status", () => savesStatus(core.status.person?.sub !== "u2"));
      core.script("plugin:account|sign_in", () => {
        core.status = { ...core.status, signedIn: true, person: { sub: "u2", name: "Bob", email: null } };
        core.emit("account:state", { type: "account-state", signedIn: true, name: "Bob" });
        return core.status.person;
      });
      core.installed = [sampleInstalled("orbit-racer")];
      const root = await page();
      core.emit("play:save-conflict", { gameSlug: "orbit-racer", conflict });
      await settle();
      expect(document.querySelector("[role=dialog]")).not.toBeNull();
      expect(button(root, "Play").disabled).toBe(true);

      await store.signOut();
      await store.signIn();
      await settle();
      expect(document.querySelector("[role=dialog]")).toBeNull();
      expect(root.textContent).not.toContain("Your saves need a decision.");
      expect(button(root, "Play").disabled).toBe(false);
      expect(toastTexts().filter((t) => t.includes("choose which to keep"))).toEqual([]);
    });
  });

  it("marks news read and counts what is left", async () => {
    core.script("plugin:play|news", () => ({
      items: [
        { id: "n1", gameId: "g", title: "Patch", bodyMd: "Fixed.", publishedAt: null, read: false },
        { id: "n2", gameId: "g", title: "Old", bodyMd: "Old.", publishedAt: null, read: true },
      ],
      unread: 1,
      offline: false,
      cachedAt: null,
    }));
    const root = await page();
    expect(root.textContent).toContain("1 unread");
    const patch = button(root, /Patch/);
    expect(patch.textContent).toContain("Unread:");
    patch.click();
    await settle();
    expect(patch.getAttribute("aria-expanded")).toBe("true");
    expect(document.getElementById(patch.getAttribute("aria-controls")!)?.textContent).toContain("Fixed.");
    expect(core.callsOf("plugin:play|mark_news_read")).toEqual([{ gameSlug: "orbit-racer", ids: ["n1"] }]);
    expect(root.textContent).not.toContain("Mark all as read");
    button(root, /Old/).click();
    await settle();
    expect(core.callsOf("plugin:play|mark_news_read")).toHaveLength(1);
  });
});
