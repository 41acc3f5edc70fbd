import { describe, expect, it } from "vitest";
import { columnsFor, gridHeight, RowHeights, rowOffsets, rowsInView } from "./windowing";

describe("columnsFor", () => {
  // 15rem columns at 16 px with a 16 px gap: n columns need n × 240 + (n − 1) × 16 px.
  it.each([
    [0, 1],
    [100, 1],
    [239, 1],
    [495, 1],
    [496, 2],
    [751, 2],
    [752, 3],
    [1200, 4],
    [Number.NaN, 1],
  ])("%s px wide holds %i", (width, columns) => expect(columnsFor(width, 240, 16)).toBe(columns));
});

describe("row geometry", () => {
  it("counts unmeasured rows as the mean of the measured ones, and keeps it when forgetting", () => {
    const heights = new RowHeights(300);
    expect(heights.get(5)).toBe(300);
    expect(heights.set(0, 100)).toBe(true);
    expect(heights.set(0, 100)).toBe(false);
    expect(heights.set(1, 0)).toBe(false);
    heights.set(2, 200);
    expect([heights.get(0), heights.get(1), heights.get(2)]).toEqual([100, 150, 200]);
    heights.set(2, 300);
    expect(heights.get(7)).toBe(200);
    heights.forget();
    expect([heights.get(0), heights.get(2)]).toEqual([200, 200]);
  });

  it("places rows one after another with the gap between them", () => {
    const offsets = rowOffsets(3, (row) => [100, 150, 100][row], 10);
    expect([...offsets]).toEqual([0, 110, 270, 380]);
    expect(gridHeight(offsets, 10)).toBe(370);
    expect(gridHeight(rowOffsets(0, () => 100, 10), 10)).toBe(0);
  });

  // Ten rows of 100 px with a 10 px gap: row r spans [110 r, 110 r + 100).
  const offsets = rowOffsets(10, () => 100, 10);
  it.each([
    ["the top of the grid", 0, 300, 0, [0, 3]],
    ["a band starting inside the second row", 115, 300, 0, [1, 3]],
    ["a band ending on a row's top", 0, 330, 0, [0, 3]],
    ["the middle, widened by two rows", 450, 700, 2, [2, 9]],
    ["the end, widened", 900, 1400, 2, [6, 10]],
    ["a view above the grid", -500, -100, 2, [0, 2]],
    ["a view below the grid", 2000, 2500, 1, [9, 10]],
  ])("%s", (_name, top, bottom, overscan, [first, last]) =>
    expect(rowsInView(offsets, top, bottom, overscan)).toEqual({ first, last }),
  );

  it("shows nothing of an empty grid", () => {
    expect(rowsInView(rowOffsets(0, () => 100, 10), 0, 500, 2)).toEqual({ first: 0, last: 0 });
  });
});
