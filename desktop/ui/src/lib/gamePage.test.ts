import { describe, expect, it } from "vitest";
import { effectiveChannel, freeSpace, savesLine } from "./gamePage";

const recent = new Date(Date.now() - 120_000).toISOString();
type Saves = {
  enabled: boolean;
  noSaveFolder?: boolean;
  lastError: string | null;
  queuedAt: string | null;
  syncedAt: string | null;
  localChanged: boolean;
};
const base: Saves = { enabled: true, lastError: null, queuedAt: null, syncedAt: null, localChanged: false };
// A game installed but not played here: no rules recorded, so the status finds no folder.
const neverPlayed: Saves = { ...base, enabled: false };
const noFolder: Saves = { ...base, enabled: false, noSaveFolder: true };
const off = "Off for this game on this computer. Turn them on in Launch options.";

describe("cloud saves line", () => {
  // name, uses cloud saves, status, conflict, "Don't sync" ticked, platform, text, tone, note
  it.each<[string, boolean, Saves | null, boolean, boolean, string | undefined, string, string, string | undefined]>([
    ["no cloud saves", false, base, true, true, "Linux", "G doesn't use cloud saves.", "muted", undefined],
    ["ticked, synced before", true, { ...base, syncedAt: recent }, false, true, "Linux", off, "muted", undefined],
    ["ticked, never played here", true, neverPlayed, false, true, "Linux", off, "muted", undefined],
    ["ticked wins over a conflict", true, { ...base, lastError: "x" }, true, true, "Linux", off, "muted", undefined],
    ["ticked, before the status answers", true, null, false, true, "Linux", off, "muted", undefined],
    ["never played here", true, neverPlayed, false, false, "Linux", "Not synced yet. Saves sync when you first play G on this computer.", "muted", undefined],
    ["never played here, but a sync failed", true, { ...neverPlayed, lastError: "disk full" }, false, false, "Linux", "Couldn't sync: disk full", "bad", undefined],
    ["rules give no folder here", true, noFolder, false, false, "Linux", "G has no cloud saves on Linux. Its saves stay on this computer.", "muted", undefined],
    ["rules give no folder, not installed", true, noFolder, false, false, undefined, "G has no cloud saves on this computer. Its saves stay here.", "muted", undefined],
    ["conflict", true, { ...base, lastError: "x" }, true, false, "Linux", "Needs a decision", "warn", undefined],
    ["last error", true, { ...base, lastError: "disk full", queuedAt: recent }, false, false, "Linux", "Couldn't sync: disk full", "bad", undefined],
    ["queued", true, { ...base, queuedAt: recent }, false, false, "Linux", "Waiting to upload", "muted", "Saved here 2 min ago. Uploads when you're back online."],
    ["synced, changed", true, { ...base, syncedAt: recent, localChanged: true }, false, false, "Linux", "Synced 2 min ago", "good", "Changed on this computer since then; uploads after you next play."],
    ["synced", true, { ...base, syncedAt: recent }, false, false, "Linux", "Synced 2 min ago", "good", undefined],
    ["rules recorded, never synced", true, base, false, false, "Linux", "Not synced yet. Saves upload when you quit the game.", "muted", undefined],
    ["not known yet", true, null, false, false, "Linux", "Checking…", "muted", undefined],
  ])("%s", (_name, cloud, saves, conflict, skipped, platform, text, tone, note) => {
    expect(savesLine(cloud, saves, conflict, "G", skipped, platform)).toEqual({ text, tone, note });
  });
});

describe("install choices", () => {
  it("names free space or its absence", () => {
    expect(freeSpace({ availableBytes: null })).toBe("free space unknown");
    expect(freeSpace({ availableBytes: 12e9 })).toBe("12 GB free");
    expect(freeSpace({ availableBytes: null, notAnswering: true })).toBe(
      "its drive or share isn't answering",
    );
  });

  it.each<[string | undefined, string | undefined, string | undefined]>([
    ["beta", "stable", "beta"],
    [undefined, "stable", "stable"],
    [undefined, undefined, "internal"],
  ])("chosen %s, installed %s gives %s", (chosen, installed, expected) => {
    const builds = [{ channel: "internal" as const, buildId: "1", version: "1" }];
    expect(effectiveChannel(chosen, installed, builds)).toBe(expected);
  });
});
