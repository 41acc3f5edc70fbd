import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeCore } from "../testing/fake-core";
import * as bridge from "./bridge";
import { commandIdentifiers } from "./contract.gen";
import { toasts } from "./toasts.svelte";

let core: FakeCore;
beforeEach(() => {
  core = new FakeCore().install();
});
afterEach(() => toasts.clear());

describe("command wrappers", () => {
  it.each([
    ["settings.get", () => bridge.settings.get(), "plugin:settings|get_settings", {}],
    ["enqueueInstall with a slug", () => bridge.downloads.enqueueInstall("g"), "plugin:downloads|enqueue_install", { gameSlug: "g", library: null, channel: null }],
    ["enqueueInstall in full", () => bridge.downloads.enqueueInstall("g", "/lib", "beta"), "plugin:downloads|enqueue_install", { gameSlug: "g", library: "/lib", channel: "beta" }],
    ["enqueueUpdate", () => bridge.downloads.enqueueUpdate("g"), "plugin:downloads|enqueue_update", { gameSlug: "g", channel: null }],
    ["storeGames", () => bridge.account.storeGames(), "plugin:account|store_games", { cursor: null }],
    ["account news", () => bridge.account.news("g"), "plugin:account|news", { slug: "g", cursor: null }],
    ["installAndRestart", () => bridge.update.installAndRestart(), "plugin:update|install_and_restart", { force: false }],
    ["markNewsRead, all", () => bridge.play.markNewsRead("g"), "plugin:play|mark_news_read", { gameSlug: "g" }],
    ["markNewsRead, some", () => bridge.play.markNewsRead("g", ["a"]), "plugin:play|mark_news_read", { gameSlug: "g", ids: ["a"] }],
    ["setBandwidthLimit unlimited", () => bridge.downloads.setBandwidthLimit(null), "plugin:downloads|set_bandwidth_limit", { kibPerSecond: null }],
    ["moveJob", () => bridge.downloads.moveJob(3, 0), "plugin:downloads|move_job", { id: 3, position: 0 }],
    ["forceStop", () => bridge.play.forceStop("g", true), "plugin:play|force_stop", { gameSlug: "g", confirm: true }],
    ["restoreBackup", () => bridge.play.restoreBackup("g", "b"), "plugin:play|restore_backup", { gameSlug: "g", backupId: "b" }],
    ["setOfflineMode", () => bridge.account.setOfflineMode(true), "plugin:account|set_offline_mode", { on: true }],
    ["account status", () => bridge.account.status(), "plugin:account|status", { askServer: false }],
  ])("%s sends its exact argument object", async (_name, call, identifier, args) => {
    await (call() as Promise<unknown>).catch(() => undefined);
    expect(core.calls.at(-1)).toEqual({ identifier, args });
  });

  it("is typed by the declarations", () => {
    // Never run: svelte-check refuses each call marked below.
    const refused = () => {
      // @ts-expect-error an unknown command
      void bridge.callCommand("play", "no_such_command");
      // @ts-expect-error a missing argument object
      void bridge.callCommand("play", "launch");
      // @ts-expect-error a key the command does not take
      void bridge.callCommand("play", "launch", { slug: "g" });
      // @ts-expect-error an argument of the wrong type
      void bridge.callCommand("downloads", "pause", { id: "3" });
      // @ts-expect-error a required key left off
      void bridge.callCommand("play", "force_stop", { gameSlug: "g" });
    };
    expect(typeof refused).toBe("function");
  });

  it("hands a failure over unchanged", async () => {
    core.script("plugin:play|launch", () => {
      throw { code: "not-found", message: "There is no such game." };
    });
    await expect(bridge.play.launch("x")).rejects.toEqual({ code: "not-found", message: "There is no such game." });
  });

  it("rejects without a window bridge", async () => {
    window.tovrinShell = undefined;
    await expect(bridge.settings.ping()).rejects.toBe("the launcher's window bridge is missing");
  });
});

describe("events", () => {
  it("delivers the payload alone and unsubscribes in the core", async () => {
    const seen: unknown[] = [];
    const unsubscribe = await bridge.listenEvent("download:state", (p) => seen.push(p));
    expect(core.callsOf("plugin:event|listen")[0]).toMatchObject({ event: "download:state", target: { kind: "Any" } });
    core.emit("download:state", { state: "queued" });
    await unsubscribe();
    core.emit("download:state", { state: "done" });
    expect(seen).toEqual([{ state: "queued" }]);
    expect(core.listenerCount()).toBe(0);
  });

  it("rejects a failed subscription", async () => {
    core.script("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    await expect(bridge.listenEvent("x", () => undefined)).rejects.toMatch(/not allowed/);
  });
});

describe("toastError", () => {
  it("joins the prefix and the message with one space", () => {
    bridge.toastError("Couldn't sign out.", {});
    expect(toasts.items.map((t) => [t.kind, t.text])).toEqual([
      ["error", "Couldn't sign out. Something went wrong. Try again."],
    ]);
  });
});

describe("the command sets", () => {
  const declared = [...commandIdentifiers].sort();

  it("the fake core answers exactly the declared commands", () => {
    expect([...core.commandIdentifiers()].sort()).toEqual(declared);
  });

  it("the wrappers call exactly the declared commands", async () => {
    const groups = [bridge.settings, bridge.downloads, bridge.play, bridge.update, bridge.account];
    for (const group of groups) {
      for (const [name, wrapper] of Object.entries(group)) {
        if (name.startsWith("on")) continue; // event subscriptions
        await (wrapper as (...args: unknown[]) => Promise<unknown>)("g", "x").catch(() => undefined);
      }
    }
    const wrapped = new Set(core.calls.map((c) => c.identifier));
    expect([...wrapped].sort()).toEqual(declared);
  });
});
