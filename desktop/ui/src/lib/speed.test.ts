import { describe, expect, it } from "vitest";
import { choiceOfLimit, kibToMbpsText, mbpsToKib, parseCustomSpeed, speedPresets } from "./speed";

describe("speed limits", () => {
  it("has the presets in KiB/s", () => {
    expect(speedPresets.map((p) => p.kib)).toEqual([977, 1953, 4883, 9766, 19531, 48828]);
  });

  it.each([
    [0.1, 98],
    [10000, 9765625],
    [5.5, 5371],
    [0.0001, 1],
  ])("%s MB/s is %i KiB/s", (mbps, kib) => expect(mbpsToKib(mbps)).toBe(kib));

  it.each([
    [7324, "7.5"],
    [977, "1"],
  ])("%i KiB/s reads %s MB/s", (kib, text) => expect(kibToMbpsText(kib)).toBe(text));

  it.each([
    ["5,5", 5371],
    [" 5 ", 4883],
    ["0.1", 98],
    ["10000", 9765625],
    ["0.09", undefined],
    ["10001", undefined],
    ["abc", undefined],
    ["", undefined],
    ["   ", undefined],
    ["1e3", undefined],
    ["Infinity", undefined],
  ])("custom text %j sends %s", (text, kib) => expect(parseCustomSpeed(text)).toBe(kib));

  it.each([
    [null, "unlimited"],
    [0, "unlimited"],
    [4883, "5"],
    [7324, "custom"],
  ])("a stored limit of %s shows %s", (limit, choice) => expect(choiceOfLimit(limit)).toBe(choice));
});
