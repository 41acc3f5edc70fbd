import { describe, expect, it } from "vitest";
import { gradientIndex, initials } from "./art";

describe("game art placeholder", () => {
  it.each([
    ["deep  space   run", "DS"],
    ["orbit", "O"],
    ["  ", ""],
    ["élan vital", "ÉV"],
  ])("initials(%j) is %j", (title, text) => expect(initials(title)).toBe(text));

  it.each([
    ["", 3],
    ["a", 2],
    ["ab", 0],
  ])("gradientIndex(%j) is %i", (title, index) => {
    expect(gradientIndex(title)).toBe(index);
    expect(index).toBeGreaterThanOrEqual(0);
    expect(index).toBeLessThan(4);
  });
});
