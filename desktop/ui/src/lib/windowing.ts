// A windowed grid's geometry: how many columns fit a width, where each row starts, and which
// rows meet the view. Rows that were laid out keep their measured height; the others count as
// the mean of the measured ones. Pure, so it can be tested in Node.

/** As many columns of at least `minColumn` as fit `width` with `gap` between them; at least 1. */
export function columnsFor(width: number, minColumn: number, gap: number): number {
  if (!(width > 0) || !(minColumn > 0)) return 1;
  return Math.max(1, Math.floor((width + gap) / (minColumn + gap)));
}

/** Heights of the rows laid out so far, and a guess for the others. */
export class RowHeights {
  #known = new Map<number, number>();
  #sum = 0;
  #guess: number;

  constructor(guess: number) {
    this.#guess = guess;
  }

  /** Records a row's laid-out height; true when it differs by half a pixel or more from what
   *  the row was taken to be (a new row as tall as the others changes nothing that shows). */
  set(row: number, height: number): boolean {
    if (!(height > 0)) return false;
    const before = this.get(row);
    const old = this.#known.get(row);
    this.#sum += height - (old ?? 0);
    this.#known.set(row, height);
    return Math.abs(height - before) >= 0.5;
  }

  /** Whether any row is measured. */
  measured(): boolean {
    return this.#known.size > 0;
  }

  get(row: number): number {
    return this.#known.get(row) ?? this.guess();
  }

  /** The mean of the measured rows, or the last guess while none is measured. */
  guess(): number {
    return this.#known.size ? this.#sum / this.#known.size : this.#guess;
  }

  /** Forgets every measure (the rows now hold other cards or have another width), keeping
   *  today's mean as the guess so the grid's height does not jump until rows are measured. */
  forget(): void {
    this.#guess = this.guess();
    this.#known.clear();
    this.#sum = 0;
  }
}

/** Where each row starts: `offsets[r]` is the top of row r, and `offsets[rows]` the end of the
 *  last row plus one gap. */
export function rowOffsets(rows: number, heightOf: (row: number) => number, gap: number): Float64Array {
  const offsets = new Float64Array(rows + 1);
  for (let r = 0; r < rows; r++) offsets[r + 1] = offsets[r] + heightOf(r) + gap;
  return offsets;
}

/** The grid's whole height for `offsets` of rowOffsets. */
export function gridHeight(offsets: Float64Array, gap: number): number {
  return offsets.length > 1 ? offsets[offsets.length - 1] - gap : 0;
}

export interface RowRange {
  /** The first row shown. */
  first: number;
  /** One past the last row shown. */
  last: number;
}

/** The rows that meet the band [top, bottom) of the grid's own coordinates, widened by
 *  `overscan` rows on each side so that a scroll finds its next row already there. */
export function rowsInView(offsets: Float64Array, top: number, bottom: number, overscan: number): RowRange {
  const rows = offsets.length - 1;
  // The first row whose end (with its gap) lies below the band's top.
  let low = 0;
  let high = rows;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (offsets[mid + 1] > top) high = mid;
    else low = mid + 1;
  }
  const first = low;
  // The first row that starts at or below the band's bottom.
  high = rows;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (offsets[mid] >= bottom) high = mid;
    else low = mid + 1;
  }
  const last = Math.max(first, low);
  return { first: Math.max(0, first - overscan), last: Math.min(rows, last + overscan) };
}

/** The rows to render for the rows `seen` in the view: the current ones while they still reach
 *  a row past the view on both sides (or the grid's end) and are not much more than the view,
 *  else the seen rows widened by `overscan`. Keeping them a while changes the rows every few
 *  rows scrolled rather than at every row's edge. */
export function keepOrWiden(current: RowRange | null, seen: RowRange, rows: number, overscan: number): RowRange {
  const first = Math.max(0, seen.first - 1);
  const last = Math.min(rows, seen.last + 1);
  const most = seen.last - seen.first + 2 * overscan + 2;
  if (current && current.first <= first && current.last >= last && current.last <= rows && current.last - current.first <= most) {
    return current;
  }
  return { first: Math.max(0, seen.first - overscan), last: Math.min(rows, seen.last + overscan) };
}
