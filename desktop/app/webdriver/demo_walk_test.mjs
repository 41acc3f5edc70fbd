// The whole way through the real window against the reference server's demo: sign in, list the
// store, claim, install, see it installed, launch, see it running, stop it, see it exit,
// uninstall, see it gone. The player's browser is a stand-in registered as the desktop's https
// handler (follow_link.mjs).
// Run inside virtual_session.sh:
//   node demo_walk_test.mjs PATH/TO/tovrin-launcher-webdriver PATH/TO/WebKitWebDriver KEY_DIR
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { checks, openLauncher, startDemoServer } from "./driver.mjs";

const [launcher, driverProgram, keyDir] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const home = process.env.HOME;
const { failures, expect, report } = checks();

// The launcher's settings point at the server; the https handler at the stand-in browser.
function prepareDesktop({ baseUrl, caFile }) {
  const data = path.join(home, ".local/share/com.tovrin.launcher");
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(
    path.join(data, "settings.json"),
    JSON.stringify({
      schemaVersion: 1,
      account: { apiUrl: baseUrl, issuer: `${baseUrl}/idp`, clientId: "tovrin-launcher-desktop" },
    }),
  );
  const applications = path.join(home, ".local/share/applications");
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(
    path.join(applications, "tovrin-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${process.execPath} ${path.join(here, "follow_link.mjs")} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  fs.mkdirSync(path.join(home, ".config"), { recursive: true });
  fs.writeFileSync(
    path.join(home, ".config/mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=tovrin-test-browser.desktop\n",
  );
  process.env.SSL_CERT_FILE = caFile;
  process.env.NODE_EXTRA_CA_CERTS = caFile;
}

let served;
let launched;
try {
  served = await startDemoServer(keyDir);
  prepareDesktop(served);
  launched = await openLauncher(driverProgram, launcher);
  const { inPage } = launched;

  // Every step runs in the page through its bridge; events are collected as they come.
  const walk = await inPage(
    `
    const shell = window.tovrinShell;
    const call = (id, args = {}) => shell.invoke("plugin:" + id, args);
    const seen = { download: [], play: [] };
    const listen = (event, list) => shell.invoke("plugin:event|listen", {
      event, target: { kind: "Any" },
      handler: shell.registerCallback((record) => list.push(record.payload), false),
    });
    await listen("download:state", seen.download);
    await listen("play:state", seen.play);
    const until = async (what, test, ms = 120000) => {
      for (const end = Date.now() + ms; Date.now() < end; ) {
        if (test()) return;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error("waited for " + what + ": " + JSON.stringify(seen));
    };
    const steps = {};
    const person = await call("account|sign_in");
    steps.signedIn = person.sub !== undefined;
    const store = await call("account|store_games");
    const slug = "pocket-orbit";
    steps.listed = store.data.items.some((game) => game.slug === slug);
    const owned = await call("account|claim", { slug });
    steps.claimed = owned;
    const job = await call("downloads|enqueue_install", { gameSlug: slug });
    await until("the install", () => seen.download.some((e) => e.gameSlug === slug && e.state === "done"));
    steps.installed = (await call("downloads|installed_games")).map((g) => g.gameSlug);
    await call("play|launch", { gameSlug: slug });
    await until("running", () => seen.play.some((e) => e.gameSlug === slug && e.state === "running"));
    await call("play|force_stop", { gameSlug: slug, confirm: true });
    await until("exited", () => seen.play.some((e) => e.gameSlug === slug && e.state === "exited"));
    const removal = await call("downloads|enqueue_uninstall", { gameSlug: slug });
    await until("the uninstall", () =>
      seen.download.filter((e) => e.gameSlug === slug && e.state === "done").length >= 2);
    steps.after = (await call("downloads|installed_games")).map((g) => g.gameSlug);
    steps.jobs = [job.kind, removal.kind];
    steps.play = seen.play.filter((e) => e.gameSlug === slug).map((e) => e.state);
    return steps;`,
    540_000,
  );
  expect(walk.signedIn === true, "signed in", walk);
  expect(walk.listed === true, "the store lists the game", walk);
  expect(walk.installed?.includes("pocket-orbit"), "installed", walk);
  expect(
    JSON.stringify(walk.play) === '["launching","running","exited"]',
    "play states in order",
    walk,
  );
  expect(Array.isArray(walk.after) && !walk.after.includes("pocket-orbit"), "uninstalled", walk);
} catch (error) {
  failures.push(error.message);
} finally {
  await launched?.close();
  served?.server.kill("SIGTERM");
}

report("demo walk passed");
