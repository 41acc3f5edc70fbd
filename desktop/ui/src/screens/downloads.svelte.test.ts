import { beforeEach, describe, expect, it, vi } from "vitest";
import { store } from "../lib/store.svelte";
import type * as T from "../lib/types";
import type { FakeCore } from "../testing/fake-core";
import { button, freshPage, render, settle, toastTexts } from "../testing/mount";
import DownloadsPage from "./DownloadsPage.svelte";

let core: FakeCore;
beforeEach(async () => {
  core = await freshPage();
});

function job(id: number, gameSlug: string, status: T.JobStatus, kind: T.Job["kind"] = "install"): T.Job {
  return { id, kind, gameSlug, library: "/g", channel: "stable", platform: "linux-x64", status, buildId: "b2", error: null, report: null, progress: null };
}

async function page() {
  const root = render(DownloadsPage);
  await settle();
  return root;
}

const byName = (name: string) => document.querySelector<HTMLButtonElement>(`[aria-label="${name}"]`)!;

describe("DownloadsPage", () => {
  it("shows the empty queue with its finished jobs", async () => {
    core.queue = [{ ...job(1, "orbit-racer", "failed"), error: { code: "network", message: "network: reset" } }, job(2, "tiny-farm", "done")];
    const root = await page();
    expect(root.textContent).toContain("Nothing is downloading.");
    expect(root.textContent).toContain("Your download queue is empty");
    expect([...root.querySelectorAll(".done-row")].map((r) => r.textContent?.replace(/\s+/g, " ").trim())).toEqual([
      "Orbit Racer · Install Failed: network: reset Try again",
      "Tiny Farm · Install Done",
    ]);
    byName("Try Orbit Racer again").click();
    await settle();
    expect(core.callsOf("plugin:downloads|resume")).toEqual([{ id: 1 }]);
    expect(root.textContent).toContain("1 in the queue.");
  });

  it("says why the queue can't be read, and shows it once a try gets it", async () => {
    const busy = "another Tovrin Launcher process is using the download queue; try again once it has ended";
    let answer: "starting" | "busy" | "list" = "starting";
    core.queue = [job(1, "orbit-racer", "queued")];
    core.script("plugin:downloads|queue", () => {
      if (answer === "starting") throw { code: "starting", message: "the launcher is still starting" };
      if (answer === "busy") throw { code: "queue-busy", message: busy };
      return core.queue;
    });
    await store.refreshQueue();
    // Opened later, the page asks again rather than showing the old reason.
    answer = "busy";
    const root = await page();
    const alert = root.querySelector("[role=alert]")!;
    expect(alert.textContent).toContain(`Couldn't load the download queue. ${busy}`);
    expect(root.textContent).not.toContain("Nothing is downloading.");
    expect(root.textContent).not.toContain("Your download queue is empty");
    answer = "list";
    button(alert, "Try again").click();
    await settle();
    expect(root.querySelector("[role=alert]")).toBeNull();
    expect(root.textContent).toContain("1 in the queue.");
  });

  it("asks again every second while the launcher is still starting", async () => {
    vi.useFakeTimers();
    try {
      let starting = true;
      core.queue = [job(1, "orbit-racer", "queued")];
      core.script("plugin:downloads|queue", () => {
        if (starting) throw { code: "starting", message: "the launcher is still starting" };
        return core.queue;
      });
      await store.refreshQueue();
      const root = render(DownloadsPage);
      await vi.advanceTimersByTimeAsync(0);
      expect(root.querySelector("[role=alert]")?.textContent).toContain("the launcher is still starting");
      starting = false;
      await vi.advanceTimersByTimeAsync(1000);
      expect(root.querySelector("[role=alert]")).toBeNull();
      expect(root.textContent).toContain("1 in the queue.");
      const asked = core.callsOf("plugin:downloads|queue").length;
      await vi.advanceTimersByTimeAsync(5000);
      expect(core.callsOf("plugin:downloads|queue").length).toBe(asked);
    } finally {
      vi.useRealTimers();
    }
  });

  it("moves a job past finished ones, announces it and keeps the focus on it", async () => {
    core.queue = [job(1, "gone", "done"), job(2, "orbit-racer", "queued"), job(3, "tiny-farm", "queued")];
    const root = await page();
    expect(byName("Move Orbit Racer up").disabled).toBe(true);
    byName("Move Orbit Racer down").focus();
    byName("Move Orbit Racer down").click();
    await settle();
    expect(core.callsOf("plugin:downloads|move_job")).toEqual([{ id: 2, position: 2 }]);
    expect([...root.querySelectorAll("ol h3")].map((h) => h.textContent)).toEqual(["Tiny Farm", "Orbit Racer"]);
    expect(root.textContent).toContain("Orbit Racer moved to number 2 of 2.");
    expect(document.activeElement?.id).toBe("up-2");
  });

  it("names cancels by kind and tells an update it keeps the old version", async () => {
    core.queue = [job(4, "orbit-racer", "running", "repair"), job(5, "tiny-farm", "paused", "update")];
    const root = await page();
    expect(root.textContent).toContain("2 in the queue, 1 downloading now, 1 paused.");
    expect(byName("Pause Orbit Racer")).toBeTruthy();
    expect(byName("Resume Tiny Farm")).toBeTruthy();
    byName("Cancel update of Tiny Farm").click();
    await settle();
    const dialog = document.querySelector("[role=dialog]")!;
    expect(dialog.textContent).toContain("Update of Tiny Farm stops. The version you have stays playable.");
    button(dialog, "Cancel download").click();
    await settle();
    expect(core.callsOf("plugin:downloads|cancel")).toEqual([{ id: 5 }]);
    expect(root.textContent).toContain("Update of Tiny Farm cancelled.");
    expect(byName("Cancel check and repair of Orbit Racer")).toBeTruthy();
  });

  it("reports a failed move without announcing or reloading", async () => {
    core.queue = [job(1, "orbit-racer", "queued"), job(2, "tiny-farm", "queued")];
    core.script("plugin:downloads|move_job", () => {
      throw { code: "job-not-found", message: "job not found" };
    });
    const root = await page();
    const before = core.callsOf("plugin:downloads|queue").length;
    byName("Move Tiny Farm up").click();
    await settle();
    expect(toastTexts()).toEqual(["error: Couldn't move it in the queue. job not found"]);
    expect(core.callsOf("plugin:downloads|queue")).toHaveLength(before);
    expect(root.querySelector(".visually-hidden[role=status]:not(.job *)")?.textContent).toBe("");
  });

  it("notes offline only with open jobs", async () => {
    core.status = { ...core.status, online: false };
    const root = await page();
    expect(root.querySelector(".note")).toBeNull();
  });

  // Offline mode holds each job that needs the server, which says so; without a connection the
  // jobs run and stop with an error.
  it.each<[string, boolean, string]>([
    ["offline mode", true, "Offline mode is on. Downloads wait until you turn it off."],
    ["no connection", false, "Can't reach Tovrin right now. Downloads that need it stop with an error; try them again once you're connected."],
  ])("says what the jobs wait for: %s", async (_name, offlineMode, note) => {
    core.status = { ...core.status, online: false, offlineMode };
    const held = { code: "offline-mode", message: "Offline mode is on. Turn it off to do this." };
    core.queue = [{ ...job(1, "orbit-racer", "queued"), error: offlineMode ? held : null }];
    store.start();
    const root = await page();
    expect(root.querySelector(".note")?.textContent).toBe(note);
    const row = root.querySelector(".row")?.textContent?.replace(/\s+/g, " ");
    expect(row).toContain("Waiting");
    if (offlineMode) expect(row).toContain(held.message);
  });

  // A switch of offline mode changes every waiting job, and the core sends one event for each.
  // The burst costs one reading of the queue whatever was in flight when it came, and the page
  // ends on the last state, not on the answer of a reading sent before the switch.
  it.each<[string, boolean]>([
    ["nothing in flight", false],
    ["a reading in flight", true],
  ])("200 jobs and a switch of offline mode cost one queue reading per burst: %s", async (_name, inFlight) => {
    const reason = { code: "offline-mode", message: "Offline mode is on. Turn it off to do this." };
    const waiting = Array.from({ length: 200 }, (_, i) => job(i + 1, `game-${i + 1}`, "queued"));
    const held = waiting.map((j) => ({ ...j, error: reason }));
    core.queue = waiting;
    store.start();
    const root = await page();
    const readings = () => core.callsOf("plugin:downloads|queue").length;
    // The core answers on a pool, so a reading sent before the switch may answer what was then
    // after a reading sent later has answered the held jobs.
    let stale: T.Job[] | null = null;
    core.script("plugin:downloads|queue", () => {
      const answer = stale ?? held;
      stale = null;
      return answer;
    });
    let releaseFirst: () => void = () => undefined;
    if (inFlight) {
      releaseFirst = core.hold("plugin:downloads|queue");
      void store.refreshQueue();
      await settle();
      core.hold("plugin:downloads|queue")(); // only that first reading is held
    }
    await settle();
    const before = readings();
    for (const j of held) {
      core.emit("download:state", { type: "download-state", gameSlug: j.gameSlug, buildId: "b2", state: "queued", error: reason.message });
    }
    await settle();
    if (inFlight) stale = waiting;
    releaseFirst();
    await settle();
    expect(readings() - before).toBe(1);
    const rows = [...root.querySelectorAll(".row")].map((r) => r.textContent ?? "");
    expect(rows).toHaveLength(200);
    expect(rows.filter((r) => r.includes(reason.message))).toHaveLength(200);
  });
});
