import { beforeEach, describe, expect, it } from "vitest";
import { store } from "../lib/store.svelte";
import type { FakeCore } from "../testing/fake-core";
import { button, freshPage, render, settle, toastTexts } from "../testing/mount";
import type { AvailableUpdate } from "../lib/types";
import OfflineBanner from "./OfflineBanner.svelte";
import SignInPanel from "./SignInPanel.svelte";
import UpdateBanner from "./UpdateBanner.svelte";

let core: FakeCore;
beforeEach(async () => {
  core = await freshPage();
});

const offer = (fields: Partial<AvailableUpdate>): AvailableUpdate => ({
  version: "0.2.0",
  notes: "## New\n- faster",
  pubDate: "2024-06-01T00:00:00.000Z",
  size: 12_500_000,
  channel: "stable",
  mandatory: false,
  method: "appimage",
  ready: false,
  ...fields,
});

async function showUpdate(fields: Partial<AvailableUpdate>) {
  core.updateStatus = { currentVersion: "0.1.0", method: fields.method ?? "appimage", available: offer(fields) };
  await store.refreshUpdate();
  const root = render(UpdateBanner);
  await settle();
  return root;
}

const buttons = (root: HTMLElement) => [...root.querySelectorAll("button")].map((b) => b.textContent?.trim());

describe("UpdateBanner", () => {
  it.each([
    [{}, "Launcher update: version 0.2.0", "12.5 MB download.", ["What's new", "Download update", "Later"]],
    [{ ready: true }, "Launcher update: version 0.2.0", "Downloaded and checked. Restart the launcher to finish.", ["What's new", "Restart to update", "Later"]],
    [{ mandatory: true, method: "package-manager" as const }, "Update needed: version 0.2.0", "This version of the launcher is too old to talk to Tovrin. Update to keep downloading and syncing.", ["What's new"]],
    [{ method: "package-manager" as const, notes: "" }, "Launcher update: version 0.2.0", "You installed the launcher with your package manager. Update it there (for example sudo apt upgrade or sudo dnf upgrade).", ["Later"]],
    [{ method: "unsupported" as const, notes: "  " }, "Launcher update: version 0.2.0", "This copy of the launcher can't update itself. Download the new version from the Tovrin website.", ["Later"]],
  ])("shows %j", async (fields, heading, text, names) => {
    const root = await showUpdate(fields);
    expect(root.querySelector("h2")?.textContent).toBe(heading);
    expect(root.querySelector(".text p")?.textContent?.replace(/\s+/g, " ").trim()).toBe(text);
    expect(buttons(root)).toEqual(names);
  });

  it("downloads, then offers the restart", async () => {
    const root = await showUpdate({});
    button(root, "Download update").click();
    await settle();
    expect(store.update.status?.available?.ready).toBe(true);
    expect(buttons(root)).toContain("Restart to update");
  });

  it("asks before restarting over a running game, and forces only when confirmed", async () => {
    core.running = [{ gameSlug: "g", sessionId: "s", pid: 1, startedAt: "" }];
    const root = await showUpdate({ ready: true });
    button(root, "Restart to update").click();
    await settle();
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.querySelector("h2")?.textContent).toBe("Restart the launcher now?");
    button(dialog, "Restart anyway").click();
    await settle();
    expect(core.callsOf("plugin:update|install_and_restart")).toEqual([{ force: false }, { force: true }]);
  });

  it("shows a bar without a total as working, and a failure's code", async () => {
    const root = await showUpdate({});
    store.update.state = "downloading";
    store.update.progress = { done: 10, total: 0 };
    store.update.error = "network";
    await settle();
    expect(root.querySelector('[role="progressbar"]')?.getAttribute("aria-valuetext")).toBe("Working");
    expect(button(root, "Downloading…").disabled).toBe(true);
    expect(root.querySelector('[role="alert"]')?.textContent).toBe("The launcher update failed (network).");
  });

  it("hides on Later unless mandatory", async () => {
    const root = await showUpdate({});
    button(root, "Later").click();
    await settle();
    expect(root.querySelector("section")).toBeNull();
    store.update.status!.available = offer({ mandatory: true });
    await settle();
    expect(root.querySelector("section")).not.toBeNull();
  });

  it("toggles the notes, tied to the button", async () => {
    const root = await showUpdate({});
    const toggle = button(root, "What's new");
    const notes = document.getElementById(toggle.getAttribute("aria-controls")!)!;
    expect([toggle.getAttribute("aria-expanded"), notes.hidden]).toEqual(["false", true]);
    toggle.click();
    await settle();
    expect([toggle.getAttribute("aria-expanded"), notes.hidden]).toEqual(["true", false]);
    expect(notes.querySelector("h4")?.textContent).toBe("New");
  });
});

describe("OfflineBanner", () => {
  it("stays empty while the status is unknown or online", async () => {
    const root = render(OfflineBanner);
    expect(root.querySelector('[role="status"]')?.textContent?.trim()).toBe("");
    await store.refreshStatus();
    await settle();
    expect(root.querySelector('[role="status"]')?.textContent?.trim()).toBe("");
  });

  it("goes online from offline mode", async () => {
    core.status = { ...core.status, offlineMode: true, online: false };
    await store.refreshStatus();
    const root = render(OfflineBanner);
    expect(root.textContent).toContain("Offline mode is on.");
    button(root, "Go online").click();
    await settle();
    expect(core.callsOf("plugin:account|set_offline_mode")).toEqual([{ on: false }]);
    expect(root.querySelector(".banner")).toBeNull();
  });

  it.each([
    [null, "saved."],
    ["2020-01-01T00:00:00.000Z", "saved 1 Jan 2020."],
  ])("names the saved copy's age (%s)", async (cachedAt, ending) => {
    core.status = { ...core.status, online: false, serverReachable: false };
    core.library = { ...core.library, offline: true, cachedAt };
    await store.refreshStatus();
    await store.refreshLibrary();
    const root = render(OfflineBanner);
    expect(root.querySelector("p")?.textContent?.replace(/\s+/g, " ").trim()).toMatch(new RegExp(`${ending.replace(".", "\\.")}$`));
    button(root, "Try again").click();
    await settle();
    expect(core.callsOf("plugin:account|status")).toHaveLength(2);
  });

  // Signed out with the server held unreachable: only the try asks the server again, and the
  // banner and the sign-in panel follow its answer.
  it.each([
    [true, null, false],
    [false, "Can't reach Tovrin right now.", true],
  ])("Try again follows the server's answer (reachable: %s)", async (reachable, banner, signInDisabled) => {
    const unreachable = { ...core.status, signedIn: false, person: null, online: false, serverReachable: false };
    core.status = unreachable;
    core.script("plugin:account|status", (a) =>
      a.askServer && reachable ? (core.status = { ...unreachable, online: true, serverReachable: true }) : core.status,
    );
    await store.refreshStatus();
    const root = render(OfflineBanner);
    const panel = render(SignInPanel);
    button(root, "Try again").click();
    await settle();
    expect(core.callsOf("plugin:account|status").at(-1)).toEqual({ askServer: true });
    expect(root.querySelector(".banner strong")?.textContent ?? null).toBe(banner);
    expect(button(panel, "Sign in with Tovrin ID").disabled).toBe(signInDisabled);
  });
});

describe("SignInPanel", () => {
  it("enables sign-in while the status is unknown, and waits in every panel at once", async () => {
    const release = core.hold("plugin:account|sign_in");
    const first = render(SignInPanel);
    const second = render(SignInPanel);
    expect(first.querySelector('[role="note"]')).toBeNull();
    button(first, "Sign in with Tovrin ID").click();
    await settle();
    expect(second.querySelector('[role="status"]')?.textContent).toBe("Finish signing in in your browser…");
    button(second, "Cancel").click();
    await settle();
    expect(core.callsOf("plugin:account|cancel_sign_in")).toHaveLength(1);
    release();
    await settle();
    expect(button(first, "Sign in with Tovrin ID").disabled).toBe(false);
  });

  it("waits for a connection while offline", async () => {
    core.status = { ...core.status, signedIn: false, person: null, offlineMode: true, online: false };
    await store.refreshStatus();
    const root = render(SignInPanel);
    expect(root.querySelector('[role="note"]')?.textContent).toContain("You're offline");
    expect(button(root, "Sign in with Tovrin ID").disabled).toBe(true);
    expect(toastTexts()).toEqual([]);
  });
});
