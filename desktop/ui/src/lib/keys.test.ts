import { describe, expect, it } from "vitest";
import { columnCount, nextIndex } from "./keys";

describe("nextIndex", () => {
  // A grid of 7 items in 3 columns.
  it.each([
    ["ArrowDown", 5, false, 5],
    ["ArrowDown", 1, false, 4],
    ["ArrowUp", 1, false, 1],
    ["ArrowUp", 4, false, 1],
    ["End", 6, false, 6],
    ["End", 3, false, 5],
    ["End", 0, true, 6],
    ["Home", 4, false, 3],
    ["Home", 4, true, 0],
    ["ArrowRight", 2, false, 3],
    ["ArrowRight", 6, false, 6],
    ["ArrowLeft", 0, false, 0],
    ["Enter", 2, false, undefined],
  ])("grid: %s from %i (ctrl %s) goes to %s", (key, from, ctrl, to) =>
    expect(nextIndex(key, from, 7, 3, "grid", ctrl)).toBe(to),
  );

  it.each([
    ["horizontal", "ArrowRight", 3, 0],
    ["horizontal", "ArrowLeft", 0, 3],
    ["horizontal", "ArrowDown", 1, undefined],
    ["vertical", "ArrowDown", 3, 0],
    ["vertical", "ArrowUp", 0, 3],
    ["vertical", "ArrowRight", 1, undefined],
    ["vertical", "Home", 2, 0],
    ["vertical", "End", 0, 3],
  ])("%s: %s from %i goes to %s", (mode, key, from, to) => expect(nextIndex(key, from, 4, 1, mode, false)).toBe(to));

  it("gives no move in an empty list", () => {
    expect(nextIndex("ArrowRight", 0, 0, 3, "grid", false)).toBeUndefined();
  });
});

describe("columnCount", () => {
  const box = (top: number, width = 100, height = 50) =>
    ({ getBoundingClientRect: () => ({ top, width, height }) }) as unknown as Element;
  it.each([
    [[], 1],
    [[box(0)], 1],
    [[box(0, 0, 0), box(0, 0, 0)], 1],
    [[box(0), box(3.9), box(4), box(0)], 2],
    [[box(10), box(10), box(10), box(60)], 3],
  ])("case %#", (items, columns) => expect(columnCount(items)).toBe(columns));
});
