// Keyboard movement in lists and grids: where an arrow, Home or End key moves the focus, and
// how many columns a laid-out grid has.

export type RovingMode = "grid" | "horizontal" | "vertical";

/** The new index for a key, or undefined when the key is not a move (and must pass through). */
export function nextIndex(
  key: string,
  index: number,
  count: number,
  columns: number,
  mode: string,
  ctrl: boolean,
): number | undefined {
  if (count <= 0) return undefined;
  const last = count - 1;
  if (mode === "grid") {
    const cols = Math.max(1, columns);
    const rowStart = index - (index % cols);
    switch (key) {
      case "ArrowRight":
        return Math.min(index + 1, last);
      case "ArrowLeft":
        return Math.max(index - 1, 0);
      case "ArrowDown":
        return index + cols <= last ? index + cols : index;
      case "ArrowUp":
        return index - cols >= 0 ? index - cols : index;
      case "Home":
        return ctrl ? 0 : rowStart;
      case "End":
        return ctrl ? last : Math.min(last, rowStart + cols - 1);
      default:
        return undefined;
    }
  }
  const [previous, next] = mode === "horizontal" ? ["ArrowLeft", "ArrowRight"] : ["ArrowUp", "ArrowDown"];
  switch (key) {
    case next:
      return index >= last ? 0 : index + 1;
    case previous:
      return index <= 0 ? last : index - 1;
    case "Home":
      return 0;
    case "End":
      return last;
    default:
      return undefined;
  }
}

/** Columns of a grid: the leading items on the first item's row, measured from layout. */
export function columnCount(items: readonly Element[]): number {
  if (items.length < 2) return 1;
  const first = items[0].getBoundingClientRect();
  if (first.width === 0 && first.height === 0) return 1;
  let columns = 0;
  for (const item of items) {
    if (Math.abs(item.getBoundingClientRect().top - first.top) < 4) columns += 1;
    else break;
  }
  return Math.max(1, columns);
}
