import { describe, expect, it } from "vitest";
import { effectiveChannel, freeSpace, noSaveFolderOn, savesLine, type SaveFacts } from "./gamePage";

const recent = new Date(Date.now() - 120_000).toISOString();
type Saves = NonNullable<SaveFacts["saves"]>;
const base: Saves = { enabled: true, lastError: null, queuedAt: null, syncedAt: null, localChanged: false };
// A game installed but not played here: no rules recorded, so the status finds no folder.
const neverPlayed: Saves = { ...base, enabled: false };
const noFolder: Saves = { ...base, enabled: false, noSaveFolder: true };
const off = "Off for this game on this computer. Turn them on in Launch options.";
const offNotInstalled = "Off for this game on this computer. Once it's installed, you can turn them on in Launch options.";
const noLinuxSaves = "G has no cloud saves on Linux. Its saves stay on this computer.";
// Installed on Linux, cloud saves on, no conflict, "Don't sync" not ticked.
const here: SaveFacts = { usesCloud: true, saves: base, conflict: false, title: "G", platform: "Linux", installed: true };

describe("cloud saves line", () => {
  // name, what differs from `here`, text, tone, note
  it.each<[string, Partial<SaveFacts>, string, string, string | undefined]>([
    ["no cloud saves", { usesCloud: false, conflict: true, skipped: true }, "G doesn't use cloud saves.", "muted", undefined],
    ["ticked, synced before", { saves: { ...base, syncedAt: recent }, skipped: true }, off, "muted", undefined],
    ["ticked, never played here", { saves: neverPlayed, skipped: true }, off, "muted", undefined],
    ["ticked wins over a conflict", { saves: { ...base, lastError: "x" }, conflict: true, skipped: true }, off, "muted", undefined],
    ["ticked, before the status answers", { saves: null, skipped: true }, off, "muted", undefined],
    ["ticked, an upload waiting", { saves: { ...base, queuedAt: recent }, skipped: true }, off, "muted", "Saved here 2 min ago; that upload waits until you turn them on again."],
    ["ticked, not installed", { saves: neverPlayed, skipped: true, installed: false }, offNotInstalled, "muted", undefined],
    ["ticked, not installed, an upload waiting", { saves: { ...base, queuedAt: recent }, skipped: true, installed: false }, offNotInstalled, "muted", "Saved here 2 min ago; that upload waits until you turn them on again."],
    ["never played here", { saves: neverPlayed }, "Not synced yet. Saves sync when you first play G on this computer.", "muted", undefined],
    ["played here with Don't sync ticked, now unticked", { saves: neverPlayed, playedHere: true }, "Not synced yet. Saves sync when you next play G on this computer.", "muted", undefined],
    ["never played here, but a sync failed", { saves: { ...neverPlayed, lastError: "disk full" } }, "Couldn't sync: disk full", "bad", undefined],
    ["rules give no folder here", { saves: noFolder }, noLinuxSaves, "muted", undefined],
    ["rules give no folder, no platform known", { saves: noFolder, platform: undefined, installed: false }, "G has no cloud saves on this computer. Its saves stay here.", "muted", undefined],
    ["the store's rules give no folder, never played here", { saves: neverPlayed, noFolderHere: true }, noLinuxSaves, "muted", undefined],
    ["the store's rules give no folder, before the status answers", { saves: null, noFolderHere: true }, noLinuxSaves, "muted", undefined],
    ["the store's rules give no folder, not installed", { saves: neverPlayed, noFolderHere: true, installed: false }, noLinuxSaves, "muted", undefined],
    ["no folder here wins over Don't sync", { saves: neverPlayed, noFolderHere: true, skipped: true }, noLinuxSaves, "muted", undefined],
    ["recorded rules give a folder: the store's answer waits for the next play", { saves: base, noFolderHere: true }, "Not synced yet. Saves upload when you quit the game.", "muted", undefined],
    ["conflict", { saves: { ...base, lastError: "x" }, conflict: true }, "Needs a decision", "warn", undefined],
    ["last error", { saves: { ...base, lastError: "disk full", queuedAt: recent } }, "Couldn't sync: disk full", "bad", undefined],
    ["queued", { saves: { ...base, queuedAt: recent } }, "Waiting to upload", "muted", "Saved here 2 min ago. Uploads when you're back online."],
    ["queued, online (Don't sync unticked since)", { saves: { ...base, queuedAt: recent }, online: true }, "Waiting to upload", "muted", "Saved here 2 min ago. Uploads within a few minutes, or when you next play."],
    ["synced, changed", { saves: { ...base, syncedAt: recent, localChanged: true } }, "Synced 2 min ago", "good", "Changed on this computer since then; uploads after you next play."],
    ["synced", { saves: { ...base, syncedAt: recent } }, "Synced 2 min ago", "good", undefined],
    ["rules recorded, never synced", {}, "Not synced yet. Saves upload when you quit the game.", "muted", undefined],
    ["not known yet", { saves: null }, "Checking…", "muted", undefined],
  ])("%s", (_name, facts, text, tone, note) => {
    expect(savesLine({ ...here, ...facts })).toEqual({ text, tone, note });
  });

  it.each<[string, boolean, Record<string, unknown>, boolean]>([
    ["a folder on Linux", true, { "linux-x64": {} }, false],
    ["only on Windows", true, { "windows-x64": {} }, true],
    ["cloud saves off", false, { "linux-x64": {} }, true],
  ])("the store's rules: %s", (_name, enabled, platforms, none) => {
    const rules = { enabled, platforms } as Parameters<typeof noSaveFolderOn>[0];
    expect(noSaveFolderOn(rules, "linux-x64")).toBe(none);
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
