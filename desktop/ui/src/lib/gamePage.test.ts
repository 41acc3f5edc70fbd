import { describe, expect, it } from "vitest";
import { effectiveChannel, freeSpace, savesLine } from "./gamePage";

const recent = new Date(Date.now() - 120_000).toISOString();
type Saves = { enabled: boolean; lastError: string | null; queuedAt: string | null; syncedAt: string | null; localChanged: boolean };
const base: Saves = { enabled: true, lastError: null, queuedAt: null, syncedAt: null, localChanged: false };

describe("cloud saves line", () => {
  it.each<[string, boolean, Saves | null, boolean, string, string, string | undefined]>([
    ["no cloud saves", false, base, true, "G doesn't use cloud saves.", "muted", undefined],
    ["off here wins over a conflict", true, { ...base, enabled: false }, true, "Off for this game on this computer. Turn them on in Launch options.", "muted", undefined],
    ["conflict", true, { ...base, lastError: "x" }, true, "Needs a decision", "warn", undefined],
    ["last error", true, { ...base, lastError: "disk full", queuedAt: recent }, false, "Couldn't sync: disk full", "bad", undefined],
    ["queued", true, { ...base, queuedAt: recent }, false, "Waiting to upload", "muted", "Saved here 2 min ago. Uploads when you're back online."],
    ["synced, changed", true, { ...base, syncedAt: recent, localChanged: true }, false, "Synced 2 min ago", "good", "Changed on this computer since then; uploads after you next play."],
    ["synced", true, { ...base, syncedAt: recent }, false, "Synced 2 min ago", "good", undefined],
    ["never synced", true, base, false, "Not synced yet. Saves upload when you quit the game.", "muted", undefined],
    ["not known yet", true, null, false, "Checking…", "muted", undefined],
  ])("%s", (_name, cloud, saves, conflict, text, tone, note) => {
    expect(savesLine(cloud, saves, conflict, "G")).toEqual({ text, tone, note });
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
