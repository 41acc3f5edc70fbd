import { describe, expect, it } from "vitest";
import { sampleEntry } from "../testing/fake-core";
import { jobAnnouncement, jobDetail, jobLine, jobPercent } from "./jobs";
import { cardAction, cardStatus, shownCount, shownGames, type GameSituation } from "./library";
import type { Job } from "./types";

const idle: GameSituation = { running: false, conflict: false, offline: false };
const progress = (bytesDone: number, bytesTotal: number, bytesPerSecond = 0) => ({
  phase: "downloading" as const,
  bytesDone,
  bytesTotal,
  bytesPerSecond,
  etaSeconds: bytesPerSecond > 0 ? 90 : null,
});
const job = (kind: Job["kind"], status: Job["status"], p: Job["progress"] = null) => ({ kind, status, progress: p });

describe("card status", () => {
  it.each<[string, Partial<GameSituation>, string, string]>([
    ["running wins", { running: true, conflict: true, job: job("install", "running") }, "Playing now", "good"],
    ["conflict", { conflict: true, installed: { version: "1" } }, "Saves need a decision", "warn"],
    ["paused", { job: job("install", "paused", progress(1, 2)) }, "Download paused", "warn"],
    ["queued", { job: job("install", "queued") }, "Waiting to download", "info"],
    ["no percentage", { job: job("install", "running", progress(0, 0)) }, "Getting ready…", "info"],
    ["install", { job: job("install", "running", progress(333, 1000)) }, "Downloading 33%", "info"],
    ["update", { job: job("update", "running", progress(1, 2)) }, "Updating 50%", "info"],
    ["repair", { job: job("repair", "running", progress(1, 4)) }, "Checking 25%", "info"],
    ["uninstall", { job: job("uninstall", "running", progress(999, 1000)) }, "Removing 99%", "info"],
    ["update available", { update: { version: "2" }, installed: { version: "1" } }, "Update available", "info"],
    ["installed offline", { installed: { version: "1" }, offline: true }, "Installed · plays offline", "good"],
    ["installed", { installed: { version: "1.0.3" } }, "Installed · 1.0.3", "good"],
    ["nothing", {}, "Not installed", "none"],
  ])("%s", (_name, situation, text, tone) => {
    expect(cardStatus({ ...idle, ...situation })).toEqual({ text, tone });
  });
});

describe("card action", () => {
  it.each<[string, Partial<GameSituation>, unknown]>([
    ["running", { running: true, job: job("install", "queued") }, { kind: "playing" }],
    ["open job", { job: job("install", "paused"), installed: { version: "1" } }, { kind: "see-download" }],
    ["update offline", { update: { version: "2" }, installed: { version: "1" }, offline: true }, { kind: "update", label: "Update Orbit to 2", disabled: true }],
    ["play offline", { installed: { version: "1" }, offline: true }, { kind: "play", label: "Play Orbit" }],
    ["install", {}, { kind: "install", label: "Install Orbit", disabled: false }],
    ["install offline", { offline: true }, { kind: "install", label: "Install Orbit", disabled: true }],
  ])("%s", (_name, situation, action) => {
    expect(cardAction({ ...idle, ...situation }, "Orbit")).toEqual(action);
  });
});

describe("shown games", () => {
  const entries = [
    { ...sampleEntry("b", "Beta Quest"), playtime: { totalSeconds: 0, lastPlayedAt: null } },
    { ...sampleEntry("a", "Alpha"), playtime: { totalSeconds: 0, lastPlayedAt: null } },
    { ...sampleEntry("z", "Zed"), playtime: { totalSeconds: 5, lastPlayedAt: "2026-01-01T00:00:00Z" } },
    { ...sampleEntry("y", "Yak"), playtime: { totalSeconds: 5, lastPlayedAt: "2026-01-03T00:00:00Z" } },
  ];
  const query = { search: "", filter: "all" as const, sort: "recent" as const, isInstalled: (s: string) => s === "z" || s === "a", hasUpdate: (s: string) => s === "z" };
  const slugs = (q: Partial<typeof query> & Record<string, unknown>) => shownGames(entries, { ...query, ...q }).map((e) => e.game.slug);

  it.each<[string, Record<string, unknown>, string[]]>([
    ["recent first, never played by title", {}, ["y", "z", "a", "b"]],
    ["by name", { sort: "name" }, ["a", "b", "y", "z"]],
    ["search trims and ignores case", { search: "  QUEST " }, ["b"]],
    ["installed", { filter: "installed" }, ["z", "a"]],
    ["not installed", { filter: "not-installed" }, ["y", "b"]],
    ["updates", { filter: "updates" }, ["z"]],
    ["search and filter", { search: "a", filter: "installed", sort: "name" }, ["a"]],
    ["nothing matches", { search: "nope" }, []],
  ])("%s", (_name, q, expected) => {
    expect(slugs(q)).toEqual(expected);
  });

  it("counts in words", () => {
    expect([0, 1, 2].map(shownCount)).toEqual(["0 games shown", "1 game shown", "2 games shown"]);
  });
});

describe("job progress", () => {
  it.each<[string, ReturnType<typeof job>, number | undefined, string, string]>([
    ["queued without progress", job("install", "queued"), undefined, "Waiting", "G: Waiting"],
    ["done without progress", job("install", "done"), 100, "Done · 100%", "G: Done, 100%"],
    ["zero total", job("install", "running", progress(5, 0)), undefined, "Downloading", "G: Downloading"],
    ["rounded down to tens", job("install", "running", progress(379, 1000)), 37.9, "Downloading · 37%", "G: Downloading, 30%"],
    ["held at 100", job("update", "running", progress(12, 10)), 100, "Downloading · 100%", "G: Downloading, 100%"],
    ["unknown phase", { kind: "install", status: "running", progress: { ...progress(1, 2), phase: "odd" as never } }, 50, "Working · 50%", "G: Working, 50%"],
  ])("%s", (_name, j, percent, line, announcement) => {
    expect(jobPercent(j)).toBe(percent);
    expect(jobLine(j)).toBe(line);
    expect(jobAnnouncement(j, "G")).toBe(announcement);
  });

  it("adds speed and time left only while running", () => {
    expect(jobDetail(job("install", "running", progress(1000, 4000, 2000)))).toBe("1 KB of 4 KB · 2 KB/s · about 2 min left");
    expect(jobDetail(job("install", "paused", progress(1000, 4000, 2000)))).toBe("1 KB of 4 KB");
    expect(jobDetail(job("install", "running"))).toBe("");
  });
});
