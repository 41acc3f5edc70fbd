import { beforeEach, describe, expect, it } from "vitest";
import type * as T from "../lib/types";
import { freshPage, render, settle } from "../testing/mount";
import ScreenshotGallery from "./ScreenshotGallery.svelte";

beforeEach(async () => {
  await freshPage();
});

const shots = (n: number): T.Media[] =>
  Array.from({ length: n }, (_, i) => ({ id: `s${i + 1}`, kind: "screenshot", url: `https://cdn.example.test/${i + 1}.png`, altText: `Shot ${i + 1}`, captionsUrl: null }));

const key = (target: Element, k: string, shiftKey = false) => {
  const event = new KeyboardEvent("keydown", { key: k, shiftKey, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event;
};
const focused = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent;

describe("ScreenshotGallery", () => {
  it("steps in the lightbox and returns focus to the thumbnail it ended on", async () => {
    const root = render(ScreenshotGallery, { shots: shots(3), title: "G" });
    const stage = root.querySelector<HTMLButtonElement>(".stage")!;
    expect(stage.getAttribute("aria-label")).toBe("Enlarge screenshot 1 of 3: Shot 1");
    let outside = 0;
    const onDocument = (e: KeyboardEvent) => e.key === "Escape" && (outside += 1);
    document.addEventListener("keydown", onDocument);
    stage.focus();
    stage.click();
    await settle();
    expect(focused()).toBe("Close");
    const panel = document.querySelector("[role=dialog]")!;
    key(panel, "ArrowRight");
    key(panel, "ArrowRight");
    await settle();
    expect(panel.querySelector("figcaption")?.textContent).toBe("3 of 3 Shot 3");
    key(panel, "ArrowRight");
    await settle();
    expect(panel.querySelector("figcaption")?.textContent).toBe("1 of 3 Shot 1");
    key(panel, "End");
    const escape = key(panel, "Escape");
    await settle();
    expect(escape.defaultPrevented).toBe(true);
    expect(outside).toBe(0);
    document.removeEventListener("keydown", onDocument);
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(focused()).toBe("Screenshot 3 of 3: Shot 3");
    expect(document.activeElement?.getAttribute("tabindex")).toBe("0");
    expect(stage.getAttribute("aria-label")).toBe("Enlarge screenshot 3 of 3: Shot 3");
  });

  it("traps Tab inside the lightbox", async () => {
    const root = render(ScreenshotGallery, { shots: shots(2), title: "G" });
    root.querySelector<HTMLButtonElement>(".stage")!.click();
    await settle();
    const panel = document.querySelector("[role=dialog]")!;
    const [previous, , close] = [...panel.querySelectorAll<HTMLButtonElement>("button")];
    expect(key(close, "Tab").defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(previous);
    expect(key(previous, "Tab", true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(close);
  });

  it("moves through the strip by arrow keys, wrapping", async () => {
    const root = render(ScreenshotGallery, { shots: shots(3), title: "G" });
    const thumbs = [...root.querySelectorAll<HTMLButtonElement>(".thumb")];
    thumbs[2].focus();
    key(thumbs[2], "ArrowRight");
    await settle();
    expect(document.activeElement).toBe(thumbs[0]);
    expect(thumbs[0].getAttribute("aria-current")).toBe("true");
  });

  it("shows a failed picture's placeholder everywhere and has no strip for one shot", async () => {
    const root = render(ScreenshotGallery, { shots: shots(1), title: "G" });
    expect(root.querySelector(".strip")).toBeNull();
    root.querySelector(".stage img")!.dispatchEvent(new Event("error"));
    await settle();
    expect(root.querySelector(".stage")?.textContent).toContain("The picture can't load right now.");
    const stage = root.querySelector<HTMLButtonElement>(".stage")!;
    stage.focus();
    stage.click();
    await settle();
    const panel = document.querySelector("[role=dialog]")!;
    expect(panel.querySelector(".broken")?.textContent).toBe("The picture can't load right now.");
    expect([...panel.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Close"]);
    key(panel, "Escape");
    await settle();
    expect(document.activeElement).toBe(stage);
  });
});
