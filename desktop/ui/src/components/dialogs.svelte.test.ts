import { flushSync } from "svelte";
import { beforeEach, describe, expect, it } from "vitest";
import { store } from "../lib/store.svelte";
import type * as T from "../lib/types";
import type { FakeCore } from "../testing/fake-core";
import { button, freshPage, render, settle, toastTexts } from "../testing/mount";
import LaunchOptionsDialog from "./LaunchOptionsDialog.svelte";
import SaveBackupsList from "./SaveBackupsList.svelte";
import SaveConflictDialog from "./SaveConflictDialog.svelte";

let core: FakeCore;
beforeEach(async () => {
  core = await freshPage();
});

const side = (time: string | null, deviceName = "Desk"): T.SaveSide => ({ revisionId: null, deviceName, time, size: 2048 });
const conflict = (cloudTime: string | null) => ({ slot: "default", local: side("2026-01-02T10:00:00Z"), cloud: side(cloudTime, "") }) as T.SaveConflictInfo;

describe("SaveConflictDialog", () => {
  const said = () => document.querySelector("[role=dialog] [role=alert]")?.textContent?.trim();

  it("stays open with the new sides when the cloud moved on, and closes after a resolution", async () => {
    store.conflicts["orbit-racer"] = conflict("2026-01-01T10:00:00Z");
    let answer: unknown = { kind: "conflict", conflict: conflict(null) };
    core.script("plugin:play|resolve_conflict", () => answer);
    render(SaveConflictDialog, { slug: "orbit-racer", conflict: store.conflicts["orbit-racer"], open: true });
    await settle();
    const dialog = () => document.querySelector("[role=dialog]");
    expect(dialog()?.querySelector(".newer h3")?.textContent).toBe("This computer");
    button(dialog()!, "Keep both").click();
    await settle();
    expect(core.callsOf("plugin:play|resolve_conflict")).toEqual([{ gameSlug: "orbit-racer", resolution: "keep_both" }]);
    expect(said()).toBe("The cloud saves changed again while you were choosing. Have another look.");
    expect(store.conflicts["orbit-racer"].cloud.time).toBeNull();
    expect(dialog()).not.toBeNull();
    answer = { kind: "kept-both", localSlot: "desk-2", localRevisionId: "r", revisionId: "r", backup: null };
    button(dialog()!, "Keep both").click();
    await settle();
    expect(toastTexts()).toEqual(["success: Kept both. This computer's saves are in the cloud as \u201cdesk-2\u201d."]);
    expect(store.conflicts["orbit-racer"]).toBeUndefined();
    expect(dialog()).toBeNull();
  });

  it("shows the sides again when this computer's saves changed since it was opened", async () => {
    store.conflicts["orbit-racer"] = conflict("2026-01-01T10:00:00Z");
    const now = { ...conflict("2026-01-01T10:00:00Z"), local: { ...side("2025-12-30T10:00:00Z"), size: 46 } };
    core.script("plugin:play|resolve_conflict", () => ({ kind: "conflict", conflict: now }));
    render(SaveConflictDialog, { slug: "orbit-racer", conflict: store.conflicts["orbit-racer"], open: true });
    await settle();
    const dialog = () => document.querySelector("[role=dialog]");
    button(dialog()!, "Keep this computer's").click();
    await settle();
    // Said in the dialog, which stays open over the toasts.
    expect(said()).toBe("The saves on this computer changed since you were asked, so nothing was kept yet. Have another look.");
    expect(store.conflicts["orbit-racer"].local.size).toBe(46);
  });

  it("sends no choice pressed on sides that the look on opening then redraws", async () => {
    store.conflicts["orbit-racer"] = conflict("2026-01-01T10:00:00Z");
    const now = { ...conflict("2026-01-01T10:00:00Z"), local: { ...side("2026-01-04T10:00:00Z"), size: 46 } };
    core.script("plugin:play|save_conflict", () => now);
    const release = core.hold("plugin:play|save_conflict");
    render(SaveConflictDialog, { slug: "orbit-racer", conflict: store.conflicts["orbit-racer"], open: true });
    await settle();
    button(document.querySelector("[role=dialog]")!, "Keep this computer's").click();
    release();
    await settle();
    expect(core.callsOf("plugin:play|resolve_conflict")).toEqual([]);
    expect(store.conflicts["orbit-racer"]).toEqual(now);
    expect(said()).toBe("The saves on this computer changed since you were asked, so nothing was kept yet. Have another look.");
  });

  it("says in the dialog why a choice failed", async () => {
    store.conflicts["orbit-racer"] = conflict("2026-01-01T10:00:00Z");
    core.script("plugin:play|resolve_conflict", () => {
      throw { code: "offline", message: "Resolving a save conflict needs a connection to the Tovrin Launcher server." };
    });
    render(SaveConflictDialog, { slug: "orbit-racer", conflict: store.conflicts["orbit-racer"], open: true });
    await settle();
    button(document.querySelector("[role=dialog]")!, "Keep both").click();
    await settle();
    expect(said()).toBe("Couldn't sort out the saves. Resolving a save conflict needs a connection to the Tovrin Launcher server.");
    expect(document.querySelector("[role=dialog]")).not.toBeNull();
  });
});

describe("SaveConflictDialog's sentences", () => {
  const said = () => document.querySelector("[role=dialog] [role=alert]")?.textContent?.trim();
  const open = async () => {
    store.conflicts["orbit-racer"] = conflict("2026-01-01T10:00:00Z");
    render(SaveConflictDialog, { slug: "orbit-racer", conflict: store.conflicts["orbit-racer"], open: true });
    await settle();
  };
  const press = async (name: string) => {
    button(document.querySelector("[role=dialog]")!, name).click();
    await settle();
  };

  it.each<[string, T.CommandError, (c: FakeCore) => void, (c: FakeCore) => void]>([
    [
      "the offline refusal once back online",
      { code: "offline", message: "Resolving a save conflict needs a connection to the Tovrin Launcher server." },
      (c) => (c.status = { ...c.status, online: false }),
      (c) => (c.status = { ...c.status, online: true }),
    ],
    [
      "Close the game first once the game stopped",
      { code: "game-running", message: "Close the game first: its save files can't be replaced while it runs." },
      (c) => (c.running = [{ gameSlug: "orbit-racer", sessionId: "s1", pid: 4242, startedAt: "2026-01-02T10:00:00Z" }]),
      (c) => (c.running = []),
    ],
  ])("drops %s", async (_name, refusal, before, after) => {
    before(core);
    store.start();
    await open();
    core.script("plugin:play|resolve_conflict", () => {
      throw refusal;
    });
    await press("Keep both");
    expect(said()).toBe(`Couldn't sort out the saves. ${refusal.message}`);
    after(core);
    core.emit("account:state", { type: "account-state", signedIn: true, name: "Ada" });
    core.emit("play:state", { type: "play-state", gameSlug: "orbit-racer", state: "exited", error: null });
    await settle();
    expect(said()).toBeUndefined();
  });

  it("words an upload the launcher kept but couldn't record as kept", async () => {
    const kept =
      "Your saves were uploaded to the cloud, but the launcher couldn't record the upload on this computer because the disk that holds /data/saves is full.";
    let held = true;
    core.script("plugin:play|save_conflict", () => (held ? store.conflicts["orbit-racer"] : null));
    core.script("plugin:play|resolve_conflict", () => {
      held = false;
      throw { code: "io", message: kept };
    });
    await open();
    await press("Keep this computer's");
    expect(toastTexts()).toEqual([`error: ${kept}`]);
    expect(document.body.textContent).not.toContain("Couldn't sort out the saves.");
    expect(store.conflicts["orbit-racer"]).toBeUndefined();
    expect(document.querySelector("[role=dialog]")).toBeNull();
  });

  it("says that it looks at the saves, and that a choice waits for the look", async () => {
    const release = core.hold("plugin:play|save_conflict");
    await open();
    const status = () => document.querySelector("[role=dialog] [role=status]")?.textContent?.trim();
    expect(status()).toBe("Looking at this computer's saves…");
    await press("Keep both");
    expect(status()).toBe("Looking at this computer's saves… Your choice waits until that's done.");
    expect(core.callsOf("plugin:play|resolve_conflict")).toEqual([]);
    core.hold("plugin:play|resolve_conflict");
    release();
    await settle();
    expect(status()).toBe("");
    expect(core.callsOf("plugin:play|resolve_conflict")).toEqual([{ gameSlug: "orbit-racer", resolution: "keep_both" }]);
  });
});

describe("SaveBackupsList", () => {
  it("restores a chosen backup and reloads the list", async () => {
    const backups: T.SaveBackup[] = [{ id: "b7", createdAt: "2026-01-03T08:30:00Z", reason: "before-keep-cloud", size: 3000 }];
    core.script("plugin:play|save_backups", () => backups);
    const root = render(SaveBackupsList, { slug: "orbit-racer" });
    await settle();
    expect(root.querySelector("li p")?.textContent).toBe("Before the cloud saves were kept · 3 KB");
    root.querySelector<HTMLButtonElement>("[aria-label='Restore the backup from 3 Jan 2026, 14:00']")!.click();
    await settle();
    button(document.querySelector("[role=dialog]")!, "Restore").click();
    await settle();
    expect(core.callsOf("plugin:play|restore_backup")).toEqual([{ gameSlug: "orbit-racer", backupId: "b7" }]);
    expect(toastTexts()).toEqual(["success: Restored the saves from 3 Jan 2026, 14:00. The saves you had are in Backups too."]);
    expect(core.callsOf("plugin:play|save_backups")).toHaveLength(2);
  });

  it("reads empty when the list fails", async () => {
    core.script("plugin:play|save_backups", () => {
      throw { code: "not-found", message: "x" };
    });
    const root = render(SaveBackupsList, { slug: "orbit-racer" });
    await settle();
    expect(root.textContent).toContain("No backups yet.");
  });
});

describe("LaunchOptionsDialog", () => {
  it("refuses a bad line without sending, then saves with the stored keys kept", async () => {
    core.launchOptions["orbit-racer"] = { extraArgs: "-x", env: { B: "2", A: "1" }, skipCloudSaves: false, extra: 1 } as T.LaunchOptions;
    render(LaunchOptionsDialog, { slug: "orbit-racer", title: "Orbit Racer", open: true });
    await settle();
    const dialog = document.querySelector("[role=dialog]")!;
    const area = dialog.querySelector("textarea")!;
    expect(area.value).toBe("B=2\nA=1");
    area.value = "A=1\n\n=2";
    area.dispatchEvent(new Event("input"));
    button(dialog, "Save").click();
    await settle();
    expect(dialog.querySelector(".error")?.textContent).toBe("Line 3: write it as NAME=value (letters, digits and _ in the name).");
    expect(area.getAttribute("aria-invalid")).toBe("true");
    expect(core.callsOf("plugin:play|set_launch_options")).toEqual([]);
    area.value = "__proto__=x\r\nFOO= bar";
    area.dispatchEvent(new Event("input"));
    const args = dialog.querySelector("input")!;
    args.value = "  --windowed  ";
    args.dispatchEvent(new Event("input"));
    flushSync();
    button(dialog, "Save").click();
    await settle();
    expect(core.callsOf("plugin:play|set_launch_options")).toEqual([
      { gameSlug: "orbit-racer", options: { extraArgs: "--windowed", env: JSON.parse('{"__proto__":"x","FOO":" bar"}'), skipCloudSaves: false, extra: 1 } },
    ]);
    expect(toastTexts()).toEqual(["success: Saved the launch options for Orbit Racer."]);
  });
});
