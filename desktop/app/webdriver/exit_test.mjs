// Closing the window ends the launcher at once whatever it is waiting for, against a server
// that never answers: a sign-in waiting for the browser, and the save upload of a game's
// after-exit work (a game an earlier run left running, taken up at start). The bound asserted is
// generous for a loaded two-core machine; the time each took is printed. The exits with a library
// folder on a drive that stopped answering are exit_drive_test.mjs.
// Run inside virtual_session.sh:
//   node exit_test.mjs PATH/TO/tovrin-launcher-webdriver PATH/TO/WebKitWebDriver KEY_DIR
//                      PATH/TO/tovrin-launcher
import { spawn } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { checks, openLauncher, startDemoServer } from "./driver.mjs";
import { closeAndMeasure, gone, hasWindow, until } from "./exit_checks.mjs";

const [driven, driverProgram, keyDir, launcher] = process.argv.slice(2);
const here = path.dirname(fileURLToPath(import.meta.url));
const home = process.env.HOME;
const data = path.join(home, ".local/share/com.tovrin.launcher");
const boundMs = 10_000;
const { failures, expect, report } = checks();

// The desktop's https handler: `follow` signs in at once (follow_link.mjs), else the address
// is only noted in opened-links, as a browser the player never finishes in.
function useBrowser(follow) {
  const applications = path.join(home, ".local/share/applications");
  fs.mkdirSync(applications, { recursive: true });
  const idle = path.join(home, "idle-browser.sh");
  fs.writeFileSync(idle, `#!/bin/sh\necho "$1" >> "${home}/opened-links"\n`, { mode: 0o755 });
  const exec = follow ? `${process.execPath} ${path.join(here, "follow_link.mjs")}` : idle;
  fs.writeFileSync(
    path.join(applications, "tovrin-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${exec} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  fs.mkdirSync(path.join(home, ".config"), { recursive: true });
  fs.writeFileSync(
    path.join(home, ".config/mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=tovrin-test-browser.desktop\n",
  );
}

function childOf(parent, program) {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === parent && fs.readlinkSync(`/proc/${entry}/exe`) === fs.realpathSync(program)) {
        return Number(entry);
      }
    } catch {
      // gone meanwhile
    }
  }
  return undefined;
}

// A request to the server's control endpoint, trusting the server's own CA.
function control({ baseUrl, caFile }, route, body) {
  return new Promise((resolve, reject) => {
    const request = https.request(
      baseUrl + route,
      {
        method: body === undefined ? "GET" : "POST",
        headers: { "content-type": "application/json" },
        ca: fs.readFileSync(caFile),
      },
      (answer) => {
        let text = "";
        answer.setEncoding("utf8");
        answer.on("data", (piece) => (text += piece));
        answer.on("end", () => {
          try {
            resolve(JSON.parse(text));
          } catch (error) {
            reject(error);
          }
        });
      },
    );
    request.on("error", reject);
    request.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

let served;
let launched;
let plain;
try {
  served = await startDemoServer(keyDir);
  process.env.SSL_CERT_FILE = served.caFile;
  process.env.NODE_EXTRA_CA_CERTS = served.caFile;
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(
    path.join(data, "settings.json"),
    JSON.stringify({
      schemaVersion: 1,
      checkForUpdates: false,
      account: {
        apiUrl: served.baseUrl,
        issuer: `${served.baseUrl}/idp`,
        clientId: "tovrin-launcher-desktop",
      },
    }),
  );

  // 1. A sign-in waiting for the browser.
  useBrowser(false);
  launched = await openLauncher(driverProgram, driven);
  await launched.inPage(`window.tovrinShell.invoke("plugin:account|sign_in", {}).catch(() => {});
    return true;`);
  await until("the browser", () => fs.existsSync(path.join(home, "opened-links")));
  const signingIn = childOf(launched.driver.pid, driven);
  expect(signingIn !== undefined, "the driven launcher's process", signingIn);
  if (signingIn !== undefined) await closeAndMeasure("pending sign-in", signingIn, boundMs, expect);
  await launched.close();
  launched = undefined;

  // 2. Signed in, with a game that an earlier run left running and whose saves changed.
  useBrowser(true);
  launched = await openLauncher(driverProgram, driven);
  const person = await launched.inPage(
    `return await window.tovrinShell.invoke("plugin:account|sign_in", {});`,
  );
  expect(typeof person?.sub === "string", "signed in", person);
  const signedIn = childOf(launched.driver.pid, driven);
  await launched.close();
  launched = undefined;
  if (signedIn !== undefined) {
    await until("the signed-in launcher to end", () => gone(signedIn), 60_000).catch(() =>
      process.kill(signedIn, "SIGKILL"),
    );
  }

  const slug = "pocket-orbit";
  fs.mkdirSync(path.join(data, "play/saves"), { recursive: true });
  fs.writeFileSync(
    path.join(data, "play/sessions.json"),
    JSON.stringify({
      running: [{
        id: "5d0c8ad1-58ab-4d51-9d6a-7e9b1b3f8f01", gameSlug: slug,
        gameId: "00000000-0000-4000-8000-000000000001", deviceId: "device-1", pid: 4194000,
        processStart: 1, startedMs: 1767225000000, lastSeenMs: 1767225060000,
        skipCloudSaves: false,
      }],
      sessions: [],
      server: {},
    }),
  );
  fs.writeFileSync(
    path.join(data, `play/saves/${slug}.json`),
    JSON.stringify({
      slot: "default",
      rules: { enabled: true, unity: null, platforms: { "linux-x64": {
        root: "{home}/.pocket-orbit", include: ["**"], exclude: [] } } },
      platform: "linux-x64",
    }),
  );
  fs.mkdirSync(path.join(home, ".pocket-orbit"), { recursive: true });
  fs.writeFileSync(path.join(home, ".pocket-orbit/slot1.sav"), "progress");
  await control(served, "/__control/faults", {
    match: { route: "/api/v1/games/{slug}/saves/{slot}/uploads" },
    latencyMs: 3_600_000,
  });

  plain = spawn(launcher, [], { stdio: ["ignore", "inherit", "inherit"] });
  await until("the upload to reach the silent server", async () => {
    const stats = await control(served, "/__control/stats");
    return stats.faultsApplied >= 1 && hasWindow();
  });
  await closeAndMeasure("after-exit upload", plain.pid, boundMs, expect);
  const state = JSON.parse(fs.readFileSync(path.join(data, `play/saves/${slug}.json`), "utf8"));
  expect(typeof state.queuedAt === "string", "the save stays a waiting upload", state);
  const sessions = JSON.parse(fs.readFileSync(path.join(data, "play/sessions.json"), "utf8"));
  expect(
    sessions.running.length === 0 && sessions.sessions.length === 1 &&
      sessions.sessions[0].syncedMs == null,
    "the session is ended and stays unreported",
    sessions,
  );
} catch (error) {
  failures.push(error.message);
} finally {
  if (plain && plain.exitCode === null) plain.kill("SIGKILL");
  await launched?.close();
  served?.server.kill("SIGTERM");
}

report("exit test passed");
