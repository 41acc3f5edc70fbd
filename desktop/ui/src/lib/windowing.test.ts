import { describe, expect, it } from "vitest";
import { columnsFor, gridHeight, keepOrWiden, RowHeights, rowOffsets, rowsInView, type RowRange } from "./windowing";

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
    expect([heights.get(5), heights.measured()]).toEqual([300, false]);
    expect(heights.set(0, 100)).toBe(true);
    expect(heights.set(0, 100)).toBe(false);
    expect(heights.set(1, 0)).toBe(false);
    expect(heights.set(2, 200)).toBe(true);
    expect([heights.get(0), heights.get(1), heights.get(2)]).toEqual([100, 150, 200]);
    // A new row as tall as the rows are taken to be, give or take a fraction, moves nothing.
    expect(heights.set(3, 150.3)).toBe(false);
    expect(heights.set(2, 300)).toBe(true);
    expect(heights.get(7)).toBeCloseTo(550.3 / 3);
    heights.forget();
    expect([heights.measured(), heights.get(0)]).toEqual([false, heights.get(2)]);
    expect(heights.get(2)).toBeCloseTo(550.3 / 3);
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

describe("keepOrWiden", () => {
  const r = (first: number, last: number): RowRange => ({ first, last });
  // Ten rows, two rows of overscan.
  it.each<[string, RowRange | null, RowRange, RowRange]>([
    ["nothing rendered yet", null, r(0, 3), r(0, 5)],
    ["the top, a row to spare below", r(0, 5), r(0, 4), r(0, 5)],
    ["moved down a row, still a row to spare", r(2, 9), r(5, 8), r(2, 9)],
    ["moved down to the last rendered row", r(2, 9), r(6, 9), r(4, 10)],
    ["moved up past the first spare row", r(2, 9), r(2, 5), r(0, 7)],
    ["the end, nothing past it", r(6, 10), r(8, 10), r(6, 10)],
    ["far more rendered than the view needs", r(0, 10), r(0, 2), r(0, 4)],
    ["a jump elsewhere", r(0, 5), r(7, 9), r(5, 10)],
  ])("%s", (_name, current, seen, rows) => expect(keepOrWiden(current, seen, 10, 2)).toEqual(rows));

  it("renders again when the grid lost rows", () => {
    expect(keepOrWiden(r(0, 8), r(0, 3), 3, 2)).toEqual(r(0, 3));
  });
});
