import { beforeEach, describe, expect, it } from "vitest";
import App from "./App.svelte";
import { applyTheme, syncTheme } from "./lib/theme";
import type { FakeCore } from "./testing/fake-core";
import { freshPage, render, settle } from "./testing/mount";

let core: FakeCore;
beforeEach(async () => {
  core = await freshPage();
  history.replaceState(null, "", location.pathname);
});

const key = (init: KeyboardEventInit, target: EventTarget = window) => {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
};
const hashChange = async (hash: string) => {
  location.hash = hash;
  window.dispatchEvent(new HashChangeEvent("hashchange"));
  await settle();
};

describe("App", () => {
  it("starts on the library, marks the hash without a history entry, and waits for no command", async () => {
    const length = history.length;
    const root = render(App);
    expect(root.querySelector("h1")?.textContent).toBe("Library");
    expect(root.textContent).toContain("Loading your games…");
    await settle();
    expect(location.hash).toBe("#/library");
    expect(history.length).toBe(length);
    expect(root.querySelector('a[aria-current="page"]')?.textContent).toBe("Library");
    expect([...root.querySelectorAll("nav a")].map((a) => a.getAttribute("aria-keyshortcuts"))).toEqual([
      "Alt+1",
      "Alt+2",
      "Alt+3",
      "Alt+4",
    ]);
  });

  it("switches screens by Alt+digit, also from a text field, and focuses the new heading", async () => {
    const root = render(App);
    await settle();
    const field = document.createElement("input");
    root.append(field);
    field.focus();
    expect(key({ key: "3", altKey: true }, field).defaultPrevented).toBe(true);
    expect(location.hash).toBe("#/downloads");
    window.dispatchEvent(new HashChangeEvent("hashchange"));
    await settle();
    expect(document.activeElement?.textContent).toBe("Downloads");
    expect(key({ key: "3", altKey: true, ctrlKey: true }).defaultPrevented).toBe(false);
    expect(key({ key: "5", altKey: true }).defaultPrevented).toBe(false);
    expect(location.hash).toBe("#/downloads");
  });

  it("moves between navigation links by arrows only while one has focus", async () => {
    const root = render(App);
    await settle();
    const links = [...root.querySelectorAll<HTMLAnchorElement>("nav a")];
    links[0].focus();
    key({ key: "ArrowUp" }, links[0]);
    expect(document.activeElement).toBe(links[3]);
    key({ key: "ArrowDown" }, links[3]);
    expect(document.activeElement).toBe(links[0]);
    key({ key: "End" }, links[0]);
    expect(document.activeElement).toBe(links[3]);
    expect(key({ key: "ArrowRight" }, links[3]).defaultPrevented).toBe(false);
  });

  it("skips to the main region without touching the hash", async () => {
    const root = render(App);
    await settle();
    root.querySelector<HTMLAnchorElement>(".skip-link")!.click();
    expect(document.activeElement?.id).toBe("main");
    expect(location.hash).toBe("#/library");
  });

  it("shows an unknown hash as the library and leaves the hash alone", async () => {
    const root = render(App);
    await hashChange("#/nothing");
    expect(root.querySelector("h1")?.textContent).toBe("Library");
    expect(location.hash).toBe("#/nothing");
  });
});

describe("theme", () => {
  function fakeQuery(matches: boolean) {
    const listeners = new Set<() => void>();
    const query = {
      matches,
      addEventListener: (_: string, fn: () => void) => listeners.add(fn),
      removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
      flip(to: boolean) {
        query.matches = to;
        for (const fn of listeners) fn();
      },
      listeners,
    };
    window.matchMedia = () => query as unknown as MediaQueryList;
    return query;
  }

  it("follows the desktop only for system", () => {
    const query = fakeQuery(true);
    const element = document.createElement("div");
    const undo = applyTheme("system", element);
    expect(element.dataset.theme).toBe("dark");
    query.flip(false);
    expect(element.dataset.theme).toBe("light");
    undo();
    query.flip(true);
    expect(element.dataset.theme).toBe("light");
    applyTheme("dark", element);
    expect([element.dataset.theme, query.listeners.size]).toEqual(["dark", 0]);
  });

  it("applies the stored theme, stops the provisional one, and re-applies on settings:changed", async () => {
    const query = fakeQuery(false);
    core.settings = { ...core.settings, theme: "dark" };
    await syncTheme(applyTheme("system"));
    const root = document.documentElement;
    expect(root.dataset.theme).toBe("dark");
    query.flip(false);
    expect(root.dataset.theme).toBe("dark");
    core.settings = { ...core.settings, theme: "light" };
    core.emit("settings:changed", {});
    await settle();
    expect(root.dataset.theme).toBe("light");
  });

  it("keeps the provisional theme when the first read fails", async () => {
    const query = fakeQuery(false);
    core.script("plugin:settings|get_settings", () => {
      throw "no";
    });
    await expect(syncTheme(applyTheme("system"))).rejects.toBe("no");
    query.flip(true);
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(core.listenerCount("settings:changed")).toBe(0);
  });
});
