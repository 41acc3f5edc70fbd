import { beforeEach, describe, expect, it } from "vitest";
import { store } from "../lib/store.svelte";
import type { FakeCore } from "../testing/fake-core";
import { button, freshPage, render, settle, toastTexts } from "../testing/mount";
import SettingsPage from "./SettingsPage.svelte";
import SpeedLimitControl from "./SpeedLimitControl.svelte";

let core: FakeCore;
beforeEach(async () => {
  core = await freshPage();
});

const section = (root: HTMLElement, heading: string) =>
  [...root.querySelectorAll("section")].find((s) => s.querySelector("h2")?.textContent === heading)!;

async function page() {
  const root = render(SettingsPage);
  await settle();
  return root;
}

describe("SettingsPage before answers", () => {
  it("shows defaults, disabled, and Checking…", async () => {
    core.hold("plugin:settings|get_settings");
    core.hold("plugin:account|status");
    core.hold("plugin:update|update_status");
    core.hold("plugin:settings|ping");
    const root = await page();
    expect([...root.querySelectorAll("h2")].slice(0, 6).map((h) => h.textContent)).toEqual([
      "Account",
      "Connection",
      "Install folders",
      "Downloads",
      "Launcher updates",
      "Appearance and window",
    ]);
    expect(section(root, "Account").textContent).toContain("Checking…");
    const offline = root.querySelector<HTMLInputElement>('input[role="switch"]')!;
    expect([offline.checked, offline.disabled]).toEqual([false, true]);
    const updates = section(root, "Launcher updates");
    expect(updates.querySelector("select")!.value).toBe("stable");
    expect(updates.querySelector("select")!.disabled).toBe(true);
    expect(updates.querySelector<HTMLInputElement>('input[type="checkbox"]')!.checked).toBe(true);
    expect(updates.textContent).toContain("You have version unknown.");
    const look = section(root, "Appearance and window");
    expect(look.querySelector<HTMLInputElement>('input[value="system"]')!.checked).toBe(true);
    expect(look.querySelector("fieldset")!.disabled).toBe(true);
  });
});

describe("SettingsPage", () => {
  it("shows the person, or the sign-in panel when signed out", async () => {
    core.status = { ...core.status, person: { sub: "u", name: "  ", email: null } };
    const root = await page();
    expect(section(root, "Account").querySelector(".avatar")?.textContent).toBe("?");
    core.status = { ...core.status, signedIn: false, person: null };
    await store.refreshStatus();
    await settle();
    expect(root.textContent).toContain("Sign in with Tovrin ID");
  });

  it("shows the core's version and opens the privacy page in the browser", async () => {
    const root = await page();
    expect(section(root, "Launcher updates").textContent).toContain("You have version 0.1.0.");
    button(root, /Export or delete my data/).click();
    await settle();
    expect(core.opened).toEqual(["https://tovrin.com/account/privacy"]);
  });

  it("lists folders with their space, meters and removal reasons", async () => {
    core.folders = [
      { path: "/games", isDefault: true, availableBytes: 120e9, totalBytes: 500e9, games: 3 },
      { path: "/one", isDefault: false, availableBytes: null, totalBytes: null, games: 1 },
      { path: "/empty", isDefault: false, availableBytes: 5e9, totalBytes: 0, games: 0 },
      { path: "/share", isDefault: false, availableBytes: null, totalBytes: null, games: 0, notAnswering: true },
    ];
    const root = await page();
    const items = [...section(root, "Install folders").querySelectorAll("li")];
    expect(items.map((li) => li.querySelector(".small")?.textContent)).toEqual([
      "120 GB free of 500 GB · 3 games",
      "Free space unknown · 1 game",
      "5 GB free · 0 games",
      "Its drive or share isn't answering",
    ]);
    expect(items.map((li) => li.querySelector(".meter") !== null)).toEqual([true, false, false, false]);
    const removes = items.map((li) => li.querySelector<HTMLButtonElement>('button[aria-label^="Remove"]')!);
    expect(removes.map((b) => b.disabled)).toEqual([true, true, false, true]);
    expect(document.getElementById(removes[3].getAttribute("aria-describedby")!)?.textContent).toBe(
      "Its drive or share isn't answering, so it stays for now.",
    );
    expect(document.getElementById(removes[0].getAttribute("aria-describedby")!)?.textContent).toBe(
      "New games go here, so it stays.",
    );
    expect(document.getElementById(removes[1].getAttribute("aria-describedby")!)?.textContent).toBe("It has 1 game in it.");
    expect(items[0].querySelector('button[aria-label^="Make"]')).toBeNull();
    removes[2].click();
    await settle();
    button(document.querySelector('[role="dialog"]')!, "Remove").click();
    await settle();
    expect(toastTexts()).toEqual(["info: Removed /empty from the list. Its files are still there."]);
    expect(section(root, "Install folders").querySelectorAll("li")).toHaveLength(3);
  });

  it("adds a folder by its trimmed path and refuses a blank one", async () => {
    const root = await page();
    const form = section(root, "Install folders").querySelector("form")!;
    const input = form.querySelector("input")!;
    form.requestSubmit();
    await settle();
    expect(form.textContent).toContain("Enter the full path of a folder, for example /home/you/Games.");
    expect(core.callsOf("plugin:downloads|add_library")).toEqual([]);
    input.value = "  /more/games  ";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    form.requestSubmit();
    await settle();
    expect(core.callsOf("plugin:downloads|add_library")).toEqual([{ path: "/more/games" }]);
    expect(toastTexts()).toEqual(["success: Added /more/games."]);
    expect(input.value).toBe("");
    input.value = "relative";
    input.dispatchEvent(new Event("input", { bubbles: true }));
    form.requestSubmit();
    await settle();
    expect(form.querySelector(".error")?.textContent).toBe("the library folder must be an absolute path");
  });

  it("reloads the list after making a folder the default, even when the save fails", async () => {
    core.folders.push({ path: "/b", isDefault: false, availableBytes: null, totalBytes: null, games: 0 });
    core.script("plugin:settings|set_settings", () => {
      throw "settings file: read-only";
    });
    const root = await page();
    root.querySelector<HTMLButtonElement>('button[aria-label="Make /b the default"]')!.click();
    await settle();
    expect(toastTexts()).toEqual(["error: Couldn't save the install folder. settings file: read-only"]);
    expect(core.callsOf("plugin:downloads|list_libraries")).toHaveLength(2);
  });

  it("runs two quick saves one after the other, the second on the first's record", async () => {
    const root = await page();
    const release = core.hold("plugin:settings|set_settings");
    const look = section(root, "Appearance and window");
    look.querySelector<HTMLInputElement>('input[value="dark"]')!.click();
    look.querySelector<HTMLInputElement>('input[type="checkbox"]')!.click();
    await settle();
    expect(core.callsOf("plugin:settings|set_settings")).toHaveLength(1);
    release();
    await settle();
    const saves = core.callsOf("plugin:settings|set_settings").map((a) => a.settings as Record<string, unknown>);
    expect(saves.map((s) => [s.theme, s.closeToTray])).toEqual([
      ["dark", false],
      ["dark", true],
    ]);
    expect(saves[1].account).toEqual({ apiUrl: "https://api.example.test" });
    expect(store.settings?.theme).toBe("dark");
    expect(toastTexts()).toEqual([]);
  });

  it.each([
    ["an update", () => ({ version: "0.3.0" }), "Version 0.3.0 is available.", true],
    ["none", () => null, "You have the latest version.", false],
    ["a failure", () => { throw { code: "network", message: "network: down" }; }, "Couldn't check for updates. network: down", false],
  ])("checks by hand: %s", async (_name, answer, message, undismissed) => {
    core.script("plugin:update|check_update", answer);
    const root = await page();
    store.update.dismissed = true;
    button(root, "Check now").click();
    await settle();
    expect(section(root, "Launcher updates").querySelector('[aria-live="polite"]')?.textContent).toBe(message);
    expect(store.update.dismissed).toBe(!undismissed);
    expect(toastTexts()).toEqual([]);
  });

  it("shows the stored values again after refused changes and says once why", async () => {
    core.newerSettingsFile();
    const root = await page();
    const updates = section(root, "Launcher updates");
    const look = section(root, "Appearance and window");
    const channel = updates.querySelector("select")!;
    channel.value = "beta";
    channel.dispatchEvent(new Event("change", { bubbles: true }));
    updates.querySelector<HTMLInputElement>('input[type="checkbox"]')!.click();
    look.querySelector<HTMLInputElement>('input[value="dark"]')!.click();
    look.querySelector<HTMLInputElement>('input[type="checkbox"]')!.click();
    await settle();
    expect(toastTexts()).toHaveLength(4);
    expect(channel.value).toBe("stable");
    expect(updates.querySelector<HTMLInputElement>('input[type="checkbox"]')!.checked).toBe(true);
    expect([...look.querySelectorAll<HTMLInputElement>('input[type="radio"]')].map((r) => r.checked)).toEqual([true, false, false]);
    expect(look.querySelector<HTMLInputElement>('input[type="checkbox"]')!.checked).toBe(false);
    const notes = root.querySelectorAll(".notice");
    expect(notes).toHaveLength(1);
    expect(notes[0].textContent).toContain("a newer version of Tovrin Launcher wrote your settings");

    // The speed limit on the same page comes back to the stored choice too.
    const speed = section(root, "Downloads").querySelector("select")!;
    speed.value = "10";
    speed.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(speed.value).toBe("unlimited");
  });

  it("shows the stored offline mode again after a refused switch", async () => {
    core.script("plugin:account|set_offline_mode", () => {
      throw { code: "io", message: "io: disk full" };
    });
    const root = await page();
    const offline = root.querySelector<HTMLInputElement>('input[role="switch"]')!;
    offline.click();
    await settle();
    expect(toastTexts()).toEqual(["error: Couldn't turn on offline mode. io: disk full"]);
    expect(offline.checked).toBe(false);
    expect(root.querySelector(".notice")).toBeNull();
  });

  it("says a failed check is down to being offline", async () => {
    core.status = { ...core.status, online: false };
    core.script("plugin:update|check_update", () => {
      throw { code: "network", message: "x" };
    });
    const root = await page();
    button(root, "Check now").click();
    await settle();
    expect(root.textContent).toContain("Couldn't check: you're offline.");
  });
});

describe("SpeedLimitControl", () => {
  async function control(limit: number | null) {
    core.settings = { ...core.settings, downloadLimitKib: limit };
    await store.refreshSettings();
    const root = render(SpeedLimitControl);
    await settle();
    return root;
  }
  const choose = async (root: HTMLElement, value: string) => {
    const select = root.querySelector("select")!;
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
  };

  it.each([
    [null, "unlimited", "Downloads use all the speed they can get."],
    [0, "unlimited", "Downloads use all the speed they can get."],
    [4883, "5", "Downloads use up to 5 MB/s."],
    [977, "1", "Downloads use up to 1 MB/s."],
  ])("a stored limit of %s shows %s", async (limit, choice, status) => {
    const root = await control(limit);
    expect(root.querySelector("select")!.value).toBe(choice);
    expect(root.querySelector(".status")?.textContent).toBe(status);
  });

  it("shows a custom limit in the open form", async () => {
    const root = await control(7324);
    expect(root.querySelector("select")!.value).toBe("custom");
    expect(root.querySelector<HTMLInputElement>("form input")!.value).toBe("7.5");
  });

  it("sends a preset and follows the stored setting", async () => {
    const root = await control(null);
    await choose(root, "5");
    expect(core.callsOf("plugin:downloads|set_bandwidth_limit")).toEqual([{ kibPerSecond: 4883 }]);
    expect(root.querySelector("select")!.value).toBe("5");
  });

  it.each([
    ["5,5", [{ kibPerSecond: 5371 }], ""],
    [" 5 ", [{ kibPerSecond: 4883 }], ""],
    ["abc", [], "Enter a speed from 0.1 to 10000 MB/s."],
    ["10001", [], "Enter a speed from 0.1 to 10000 MB/s."],
  ])("custom %j", async (text, sent, error) => {
    const root = await control(null);
    await choose(root, "custom");
    const input = root.querySelector<HTMLInputElement>("form input")!;
    input.value = text;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    root.querySelector("form")!.requestSubmit();
    await settle();
    expect(core.callsOf("plugin:downloads|set_bandwidth_limit")).toEqual(sent);
    expect(root.querySelector("form .error")?.textContent ?? "").toBe(error);
  });

  it("re-reads the settings after a failed change, so it shows what the core holds", async () => {
    const root = await control(null);
    core.script("plugin:downloads|set_bandwidth_limit", (a) => {
      core.settings = { ...core.settings, downloadLimitKib: a.kibPerSecond as number };
      throw { code: "io", message: "settings file: disk full" };
    });
    await choose(root, "10");
    expect(toastTexts()).toEqual(["error: Couldn't change the speed limit. settings file: disk full"]);
    expect(root.querySelector("select")!.value).toBe("10");
  });
});
