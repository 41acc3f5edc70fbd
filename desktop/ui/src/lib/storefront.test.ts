import { describe, expect, it } from "vitest";
import { descriptorLabel, isBuildable, ratingBand, requirementTabs, savedNote, storeAction, type StoreSituation } from "./storefront";

const base: StoreSituation = {
  owned: false,
  installed: false,
  signedIn: true,
  priceModel: "free",
  offline: false,
  buildable: true,
  claiming: false,
  signingIn: false,
  running: false,
};

describe("store action", () => {
  it.each<[string, Partial<StoreSituation>, unknown]>([
    ["installed wins over an open job", { owned: true, installed: true, job: { status: "running" }, running: true }, { kind: "play", running: true }],
    ["queued job", { owned: true, job: { status: "queued" } }, { kind: "downloading", paused: false }],
    ["paused job", { owned: true, job: { status: "paused" } }, { kind: "downloading", paused: true }],
    ["owned, no build", { owned: true, buildable: false }, { kind: "install", disabled: true }],
    ["owned, offline", { owned: true, offline: true }, { kind: "install", disabled: true }],
    ["free", {}, { kind: "claim", disabled: false }],
    ["claiming", { claiming: true }, { kind: "claim", disabled: true }],
    ["test-paid", { priceModel: "test-paid" }, { kind: "not-on-sale" }],
    ["signed out", { signedIn: false }, { kind: "sign-in", disabled: false }],
    ["signed out, not on sale", { signedIn: false, priceModel: "test-paid" }, { kind: "not-on-sale" }],
    ["signed out, offline", { signedIn: false, offline: true }, { kind: "sign-in", disabled: true }],
  ])("%s", (_name, situation, action) => {
    expect(storeAction({ ...base, ...situation })).toEqual(action);
  });
});

describe("store rules", () => {
  it.each<[number, string]>([
    [3, "green"],
    [7, "green"],
    [12, "amber"],
    [16, "amber"],
    [18, "red"],
  ])("rating %i is %s", (rating, band) => {
    expect(ratingBand(rating)).toBe(band);
  });

  it("labels descriptors, known or not", () => {
    expect(["bad-language", "in-game-purchases", "online-chat", "constructor"].map(descriptorLabel)).toEqual([
      "Bad language",
      "In-game purchases",
      "Online chat",
      "Constructor",
    ]);
  });

  it("orders requirement tabs and matches Mac builds", () => {
    expect(requirementTabs({ "macos-x64": {}, "linux-x64": {}, "windows-x64": {} })).toEqual(["windows-x64", "linux-x64", "macos-x64"]);
    expect(requirementTabs(undefined)).toEqual([]);
    expect(isBuildable(["macos-x64"], "macos-arm64")).toBe(true);
    expect(isBuildable(["windows-x64"], "linux-x64")).toBe(false);
  });

  it("words saved copies with or without a time", () => {
    const now = new Date("2026-01-05T10:00:30Z");
    expect(savedNote("Offline: showing this page as saved", "2026-01-05T10:00:00Z", now)).toBe("Offline: showing this page as saved just now.");
    expect(savedNote("You're offline: this is the store as this computer saw it", "")).toBe("You're offline: this is the store as this computer saw it.");
    expect(savedNote("x", null)).toBeNull();
  });
});
