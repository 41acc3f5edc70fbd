import { describe, expect, it } from "vitest";
import { ToastQueue } from "./toasts.svelte";

describe("ToastQueue", () => {
  it("times out info toasts, keeps errors, and ignores late or unknown dismissals", () => {
    const timers: { at: number; run: () => void }[] = [];
    let clock = 0;
    const queue = new ToastQueue((run, ms) => timers.push({ at: clock + ms, run }));
    const advance = (to: number) => {
      clock = to;
      for (const t of timers.filter((t) => t.at <= to)) t.run();
    };
    queue.push("first");
    clock = 500;
    queue.push("broken", "error");
    clock = 1000;
    queue.push("second", "success");
    expect(queue.items.map((t) => t.id)).toEqual([1, 2, 3]);
    advance(5000);
    expect(queue.items.map((t) => t.text)).toEqual(["broken", "second"]);
    advance(6000);
    expect(queue.items.map((t) => t.text)).toEqual(["broken"]);
    queue.dismiss(99);
    queue.dismiss(1);
    expect(queue.items).toHaveLength(1);
    queue.clear();
    advance(100000);
    expect(queue.items).toHaveLength(0);
    expect(queue.push("later")).toBe(4);
  });

  it("shows a message that is already showing once, and again after it was dismissed", () => {
    const queue = new ToastQueue(() => {});
    const first = queue.push("Disk full.", "error");
    expect(queue.push("Disk full.", "error")).toBe(first);
    queue.push("Disk full.", "info");
    expect(queue.items.map((t) => `${t.kind}: ${t.text}`)).toEqual(["error: Disk full.", "info: Disk full."]);
    queue.dismiss(first);
    expect(queue.push("Disk full.", "error")).not.toBe(first);
    expect(queue.items).toHaveLength(2);
  });
});
