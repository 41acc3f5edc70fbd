// RovingFocus: one tab stop in a list or grid, moved by the arrow keys, Home and End. Items
// are the container's elements marked `data-roving`, in document order.
import { columnCount, nextIndex } from "./keys";

export class RovingFocus {
  active = $state(0);
  readonly mode: string;
  readonly onmove?: (index: number) => void;

  constructor(mode = "grid", onmove?: (index: number) => void) {
    this.mode = mode;
    this.onmove = onmove;
  }

  tab = (index: number): number => (index === this.active ? 0 : -1);

  clamp(count: number): void {
    if (this.active > count - 1) this.active = Math.max(0, count - 1);
  }

  onfocusin = (event: FocusEvent): void => {
    const index = this.#items(event.currentTarget).indexOf(event.target as HTMLElement);
    if (index >= 0) this.active = index;
  };

  onkeydown = (event: KeyboardEvent): void => {
    if (event.altKey || event.metaKey || event.shiftKey) return;
    const items = this.#items(event.currentTarget);
    const index = items.indexOf(document.activeElement as HTMLElement);
    if (index < 0) return;
    const columns = this.mode === "grid" ? columnCount(items) : 1;
    const next = nextIndex(event.key, index, items.length, columns, this.mode, event.ctrlKey);
    if (next === undefined) return;
    event.preventDefault();
    this.active = next;
    items[next].focus();
    items[next].scrollIntoView({ block: "nearest", inline: "nearest" });
    this.onmove?.(next);
  };

  #items(container: EventTarget | null): HTMLElement[] {
    return container instanceof Element ? [...container.querySelectorAll<HTMLElement>("[data-roving]")] : [];
  }
}
