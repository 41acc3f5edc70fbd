import { describe, expect, it } from "vitest";
import { RovingFocus, type RovingItems } from "./roving.svelte";

function list(count: number) {
  const container = document.createElement("ul");
  for (let i = 0; i < count; i++) {
    const item = document.createElement("a");
    item.href = `#${i}`;
    item.dataset.roving = "";
    container.append(item);
  }
  document.body.append(container);
  return { container, items: [...container.querySelectorAll<HTMLElement>("a")] };
}

const press = (roving: RovingFocus, container: HTMLElement, init: KeyboardEventInit) => {
  const event = new KeyboardEvent("keydown", { cancelable: true, ...init });
  Object.defineProperty(event, "currentTarget", { value: container });
  roving.onkeydown(event);
  return event;
};

describe("RovingFocus", () => {
  it("moves the tab stop by keys, leaves modified keys alone, and follows focus", () => {
    const moves: number[] = [];
    const roving = new RovingFocus("horizontal", (i) => moves.push(i));
    const { container, items } = list(4);
    items[3].focus();
    expect(press(roving, container, { key: "ArrowRight" }).defaultPrevented).toBe(true);
    expect([roving.active, document.activeElement, moves]).toEqual([0, items[0], [0]]);
    expect(press(roving, container, { key: "ArrowRight", shiftKey: true }).defaultPrevented).toBe(false);
    expect(press(roving, container, { key: "ArrowLeft", altKey: true }).defaultPrevented).toBe(false);
    expect(press(roving, container, { key: "ArrowDown" }).defaultPrevented).toBe(false);
    expect([roving.tab(0), roving.tab(1)]).toEqual([0, -1]);
    const focus = new FocusEvent("focusin");
    Object.defineProperty(focus, "currentTarget", { value: container });
    Object.defineProperty(focus, "target", { value: items[2] });
    roving.onfocusin(focus);
    expect(roving.active).toBe(2);
  });

  it("asks a windowed list for an item it has not rendered yet", () => {
    // 100 items in 4 columns, of which only the first two are in the page.
    const { container, items } = list(2);
    const rendered = new Map(items.map((item, index) => [item as Element, index]));
    const asked: number[] = [];
    const windowed: RovingItems = {
      count: () => 100,
      columns: () => 4,
      indexOf: (element) => rendered.get(element) ?? -1,
      element: (index) => {
        asked.push(index);
        const item = document.createElement("a");
        item.href = `#${index}`;
        container.append(item);
        rendered.set(item, index);
        return item;
      },
    };
    const roving = new RovingFocus("grid", undefined, windowed);
    items[1].focus();
    press(roving, container, { key: "End", ctrlKey: true });
    expect([roving.active, asked, document.activeElement?.getAttribute("href")]).toEqual([99, [99], "#99"]);
    press(roving, container, { key: "ArrowUp" });
    expect([roving.active, document.activeElement?.getAttribute("href")]).toEqual([95, "#95"]);
    document.body.focus();
    expect(press(roving, container, { key: "ArrowUp" }).defaultPrevented).toBe(false);
  });

  it("moves the tab stop to the last item when the list shrinks below it", () => {
    const roving = new RovingFocus();
    roving.active = 5;
    roving.clamp(3);
    expect(roving.active).toBe(2);
    roving.clamp(0);
    expect(roving.active).toBe(0);
  });
});
