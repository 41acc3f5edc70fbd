import { flushSync } from "svelte";
import { beforeEach, describe, expect, it } from "vitest";
import { lintFile, lintTree } from "../../scripts/lint.mjs";
import type { FakeCore } from "../testing/fake-core";
import { button, freshPage, render, settle, toastTexts } from "../testing/mount";
import ConfirmDialog from "./ConfirmDialog.svelte";
import Markdown from "./Markdown.svelte";
import ProgressBar from "./ProgressBar.svelte";
import TextField from "./TextField.svelte";
import ToastHost from "./ToastHost.svelte";
import GameArt from "./GameArt.svelte";
import { toasts } from "../lib/toasts.svelte";

let core: FakeCore;
beforeEach(async () => {
  core = await freshPage();
});

describe("safety lint", () => {
  it.each([
    ["{@html}", "<p>{@html text}</p>", /@html/],
    ["a static style", '<div style="color: red"></div>', /inline style/],
    ["innerHTML in a script", "<script>node.innerHTML = text;</script>", /HTML-writing/],
  ])("refuses %s", (_name, source, problem) => {
    expect(lintFile("/x/Bad.svelte", source).join("\n")).toMatch(problem);
  });

  // Reading the whole source tree took over Vitest's default 5 s on a loaded machine.
  it("allows style: directives and finds nothing in the page's sources", () => {
    expect(lintFile("/x/Ok.svelte", '<div style:width="{w}%"></div>')).toEqual([]);
    expect(lintTree()).toEqual([]);
  }, 60_000);
});

describe("Markdown", () => {
  const allowed = new Set(["DIV", "H1", "H2", "H3", "H4", "H5", "H6", "P", "UL", "OL", "LI", "PRE", "CODE", "STRONG", "EM", "A", "SPAN"]);

  it("builds only its own elements and keeps markup as text", () => {
    const source = '# Hi\n\n<img src=x onerror="alert(1)"> & <b>bold</b>\n\n- [a](https://ok.test)\n- [b](javascript:alert(1))\n\n```\n<script>\n```';
    const root = render(Markdown, { source });
    const elements = [...root.querySelectorAll("*")];
    expect(elements.filter((e) => !allowed.has(e.tagName)).map((e) => e.tagName)).toEqual([]);
    expect(root.querySelector("h3")?.textContent).toBe("Hi");
    expect(root.querySelector("p")?.textContent).toBe('<img src=x onerror="alert(1)"> & <b>bold</b>');
    expect([...root.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["https://ok.test"]);
    expect(root.querySelector("pre code")?.textContent).toBe("<script>");
    expect(root.querySelector("a .visually-hidden")?.textContent).toBe(" (opens in your browser)");
  });

  it("opens links through the core and never navigates", async () => {
    const root = render(Markdown, { source: "[site](https://example.test/a)" });
    const before = location.href;
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    root.querySelector("a")!.dispatchEvent(click);
    await settle();
    expect(click.defaultPrevented).toBe(true);
    expect(location.href).toBe(before);
    expect(core.callsOf("plugin:settings|open_external")).toEqual([{ url: "https://example.test/a" }]);
  });

  it("tells when the browser can't be opened", async () => {
    core.script("plugin:settings|open_external", () => {
      throw "no browser";
    });
    const root = render(Markdown, { source: "[site](https://example.test/a)" });
    root.querySelector("a")!.click();
    await settle();
    expect(toastTexts()).toEqual(["error: Couldn't open the link. no browser"]);
  });

  it("places headings under the given level", () => {
    const root = render(Markdown, { source: "# a\n#### b", headingLevel: 4 });
    expect([...root.querySelectorAll("h4, h6")].map((h) => h.tagName)).toEqual(["H4", "H6"]);
  });
});

describe("kit", () => {
  it("ties a text field's hint and error to its input", () => {
    const root = render(TextField, { label: "Path", hint: "Full path.", error: "Bad." });
    const input = root.querySelector("input")!;
    expect(input.getAttribute("aria-invalid")).toBe("true");
    expect(input.getAttribute("aria-describedby")).toBe(`${input.id}-hint ${input.id}-error`);
    expect(root.querySelector("label")!.getAttribute("for")).toBe(input.id);
    const plain = render(TextField, { label: "Other" }).querySelector("input")!;
    expect([plain.hasAttribute("aria-invalid"), plain.hasAttribute("aria-describedby")]).toEqual([false, false]);
    expect(plain.id).not.toBe(input.id);
  });

  it.each([
    [{ label: "x" }, null, "Working"],
    [{ label: "x", value: 150, max: 100 }, "100", "100%"],
    [{ label: "x", value: 1, max: 3 }, "1", "33%"],
  ])("progress bar %j", (props, now, text) => {
    const bar = render(ProgressBar, props).querySelector('[role="progressbar"]')!;
    expect([bar.getAttribute("aria-valuenow"), bar.getAttribute("aria-valuetext")]).toEqual([now, text]);
  });

  it("draws initials on a generated picture when there is none", () => {
    const root = render(GameArt, { title: "deep  space   run", url: null });
    expect(root.textContent?.trim()).toBe("DS");
    expect(root.querySelector('[aria-hidden="true"]')).not.toBeNull();
  });

  it("falls back to the placeholder when the picture fails, and tries a new address", async () => {
    const props = $state({ title: "Orbit Racer", url: "https://img.test/a.png", alt: "Orbit Racer art" });
    const root = render(GameArt, props);
    root.querySelector("img")!.dispatchEvent(new Event("error"));
    await settle();
    expect(root.querySelector("img")).toBeNull();
    expect(root.querySelector('[role="img"]')?.getAttribute("aria-label")).toBe("Orbit Racer art");
    props.url = "https://img.test/b.png";
    await settle();
    expect(root.querySelector("img")?.getAttribute("src")).toBe("https://img.test/b.png");
  });

  it("puts error toasts in the assertive region with a named close button", () => {
    const root = render(ToastHost);
    toasts.push("Saved.", "success");
    toasts.push("Broke.", "error");
    flushSync();
    expect(root.querySelector('[role="status"]')!.textContent).toContain("Saved.");
    const alert = root.querySelector('[role="alert"]')!;
    expect(alert.getAttribute("aria-live")).toBe("assertive");
    const close = alert.querySelector("button")!;
    expect(close.getAttribute("aria-label")).toBe("Dismiss: Broke.");
    close.click();
    flushSync();
    expect(toastTexts()).toEqual(["success: Saved."]);
  });
});

describe("dialogs", () => {
  it("focuses Cancel, keeps Escape to itself and gives focus back", async () => {
    const opener = document.createElement("button");
    document.body.append(opener);
    opener.focus();
    let outer = 0;
    document.body.addEventListener("keydown", (e) => e.key === "Escape" && outer++);
    let confirmed = 0;
    const props = $state({ open: true, title: "Sure?", confirmLabel: "Do it", onconfirm: () => void confirmed++ });
    const root = render(ConfirmDialog, props);
    await settle();
    expect(document.activeElement?.textContent).toBe("Cancel");
    const panel = root.querySelector('[role="dialog"]')!;
    expect(panel.getAttribute("aria-labelledby")).toBe(root.querySelector("h2")!.id);
    panel.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    expect([root.querySelector('[role="dialog"]'), outer, confirmed]).toEqual([null, 0, 0]);
    expect(document.activeElement).toBe(opener);
  });
});
