// RovingFocus: one tab stop in a list or grid, moved by the arrow keys, Home and End. Items
// are the container's elements marked `data-roving`, in document order, unless the list brings
// its own `RovingItems` (a windowed grid whose items are not all in the page).
import { columnCount, nextIndex } from "./keys";

/** The items of a list that renders only some of them. */
export interface RovingItems {
  count(): number;
  columns(): number;
  /** The item's index for an element, or -1 when the element is not an item. */
  indexOf(element: Element): number;
  /** The item's element, rendered first when it is not in the page. */
  element(index: number): HTMLElement | undefined;
}

/** The items as they stand in the container. */
function itemsInPage(container: EventTarget | null, mode: string): RovingItems {
  const items = container instanceof Element ? [...container.querySelectorAll<HTMLElement>("[data-roving]")] : [];
  return {
    count: () => items.length,
    columns: () => (mode === "grid" ? columnCount(items) : 1),
    indexOf: (element) => items.indexOf(element as HTMLElement),
    element: (index) => items[index],
  };
}

export class RovingFocus {
  active = $state(0);
  readonly mode: string;
  readonly onmove?: (index: number) => void;
  readonly #items?: RovingItems;

  constructor(mode = "grid", onmove?: (index: number) => void, items?: RovingItems) {
    this.mode = mode;
    this.onmove = onmove;
    this.#items = items;
  }

  tab = (index: number): number => (index === this.active ? 0 : -1);

  clamp(count: number): void {
    if (this.active > count - 1) this.active = Math.max(0, count - 1);
  }

  onfocusin = (event: FocusEvent): void => {
    const index = this.#itemsOf(event.currentTarget).indexOf(event.target as Element);
    if (index >= 0) this.active = index;
  };

  onkeydown = (event: KeyboardEvent): void => {
    if (event.altKey || event.metaKey || event.shiftKey) return;
    const items = this.#itemsOf(event.currentTarget);
    const focused = document.activeElement;
    const index = focused ? items.indexOf(focused) : -1;
    if (index < 0) return;
    const columns = this.mode === "grid" ? items.columns() : 1;
    const next = nextIndex(event.key, index, items.count(), columns, this.mode, event.ctrlKey);
    if (next === undefined) return;
    event.preventDefault();
    this.active = next;
    const target = items.element(next);
    target?.focus();
    target?.scrollIntoView({ block: "nearest", inline: "nearest" });
    this.onmove?.(next);
  };

  #itemsOf(container: EventTarget | null): RovingItems {
    return this.#items ?? itemsInPage(container, this.mode);
  }
}
