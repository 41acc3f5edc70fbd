// Drives the real launcher through WebKit's WebDriver (W3C protocol over HTTP, Node built-ins
// only): the start page is served from the app scheme under the enforced policy (an injected
// inline style is refused and reported), `settings|ping` answers, an identifier outside the
// access list is refused with its text, an argument JSON cannot write rejects the call and an
// oversized call is refused, "settings:changed" pushed from the command thread arrives, and a
// second start hands its link over twice and ends with 0.
// Run inside virtual_session.sh:
//   node webdriver_test.mjs PATH/TO/tovrin-launcher-webdriver PATH/TO/WebKitWebDriver
import { spawnSync } from "node:child_process";

import { checks, openLauncher } from "./driver.mjs";

const [launcher, driverProgram] = process.argv.slice(2);
const { failures, expect, report } = checks();

let launched;
try {
  launched = await openLauncher(driverProgram, launcher);
  const { wd, inPage, session } = launched;

  // The page, loaded by the launcher itself (the driver navigated nowhere).
  const url = await wd("GET", `/session/${session}/url`);
  // The page may route itself (a hash) once it runs; the document is the embedded one.
  expect(url.split("#")[0] === "tovrin://localhost/index.html", "start page", url);

  // The release policy holds: an inline style is refused and reported.
  const policy = await inPage(`
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const style = document.createElement("style");
    style.textContent = "body { outline: 7px solid rgb(255, 0, 0); }";
    document.head.append(style);
    for (let i = 0; i < 50 && violations.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    return { violations, outline: getComputedStyle(document.body).outlineWidth };`);
  expect(policy.violations?.some((v) => v.startsWith("style-src")), "inline style reported", policy);
  expect(policy.outline !== "7px", "inline style applied", policy);

  // Commands through the page's bridge.
  const settle = `const settle = (p) => p.then((ok) => ({ ok }), (failed) => ({ failed }));`;
  const calls = await inPage(`${settle}
    return {
      ping: await settle(window.tovrinShell.invoke("plugin:settings|ping", {})),
      refused: await settle(window.tovrinShell.invoke("plugin:settings|get-settings", {})),
    };`);
  expect(
    JSON.stringify(calls.ping) === '{"ok":{"area":"settings","version":"0.1.0"}}',
    "ping",
    calls.ping,
  );
  expect(
    calls.refused?.failed === "Command plugin:settings|get-settings not allowed by ACL",
    "refused identifier",
    calls.refused,
  );

  // What the page cannot send: an argument JSON cannot write rejects the call's promise (it
  // never throws at the caller), and a call above the bridge's bound is refused by the host
  // with its reason, before it is read.
  const bounds = await inPage(`${settle}
    let deep = {};
    for (let i = 0; i < 100000; i++) deep = { deep };
    let unwritable;
    try {
      unwritable = await settle(window.tovrinShell.invoke("plugin:settings|ping", { deep }));
      unwritable = unwritable.failed !== undefined ? "rejected" : "resolved";
    } catch {
      unwritable = "threw";
    }
    const huge = await settle(window.tovrinShell.invoke("plugin:settings|open_external", {
      url: "https://example.com/" + "a".repeat(9 * 1024 * 1024),
    }));
    return { unwritable, huge: huge.failed ?? huge.ok };`);
  expect(bounds.unwritable === "rejected", "an argument JSON cannot write", bounds.unwritable);
  expect(
    typeof bounds.huge === "string" && bounds.huge.startsWith("command call is too large: "),
    "a call above the bound",
    String(bounds.huge).slice(0, 200),
  );

  // The Settings screen shows the version the settings plugin's ping answers.
  const shown = await inPage(`
    location.hash = "#/settings";
    for (let i = 0; i < 100; i++) {
      const text = document.querySelector("main")?.textContent ?? "";
      if (text.includes("You have version 0.1.0")) return true;
      await new Promise((r) => setTimeout(r, 50));
    }
    return document.querySelector("main")?.textContent ?? null;`);
  expect(shown === true, "version on the Settings screen", shown);

  // Listeners kept on the page for the steps that follow.
  await inPage(`
    window.__seen = { changed: [], links: [] };
    const listen = (event, list) => window.tovrinShell.invoke("plugin:event|listen", {
      event, target: { kind: "Any" },
      handler: window.tovrinShell.registerCallback((record) => list.push(record.payload), false),
    });
    await listen("settings:changed", window.__seen.changed);
    await listen("deep-link:open", window.__seen.links);`);

  // An event pushed from the command thread, not the window's.
  const changed = await inPage(`
    const settings = await window.tovrinShell.invoke("plugin:settings|get_settings", {});
    settings.closeToTray = !settings.closeToTray;
    const saved = await window.tovrinShell.invoke("plugin:settings|set_settings", { settings });
    for (let i = 0; i < 100 && window.__seen.changed.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    return { sent: settings.closeToTray, saved: saved.closeToTray, seen: window.__seen.changed };`);
  expect(changed.saved === changed.sent, "set_settings answer", changed);
  expect(
    JSON.stringify(changed.seen) === '[{"type":"settings-changed"}]',
    "settings:changed",
    changed,
  );

  // A second start hands its link to this instance and ends without a window of its own.
  const second = spawnSync(launcher, ["tovrin-launcher://game/x"], { timeout: 30_000 });
  expect(second.status === 0, "second start's status", { status: second.status, signal: second.signal });
  const links = await inPage(`
    for (let i = 0; i < 100 && window.__seen.links.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
    await new Promise((r) => setTimeout(r, 200));
    return window.__seen.links.map((payload) => payload.url);`);
  expect(
    JSON.stringify(links) === '["tovrin-launcher://game/x","tovrin-launcher://game/x"]',
    "deep links",
    links,
  );
} catch (error) {
  failures.push(error.message);
} finally {
  await launched?.close();
}

report("webdriver test passed");
