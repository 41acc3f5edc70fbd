// WebKit's WebDriver for the window tests (W3C protocol over HTTP, Node built-ins only): starts
// the driver on a free loopback port, opens a session that starts the launcher, and runs
// scripts in its page.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts `driverProgram` and the launcher under it; the launcher inherits this process's
// environment. Gives { wd, inPage, click, until, session, close, driver } (driver: the driver's process).
export async function openLauncher(driverProgram, launcher) {
  const port = await freePort();
  const driver = spawn(driverProgram, [`--port=${port}`, "--host=127.0.0.1"], {
    stdio: ["ignore", "inherit", "inherit"],
  });
  const base = `http://127.0.0.1:${port}`;

  // One WebDriver request; starting the session (the launcher with it) may take long on a busy
  // machine, everything else answers quickly.
  async function wd(method, path, body, limitMs = 60_000) {
    const answer = await fetch(base + path, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(limitMs),
    });
    const json = await answer.json();
    if (!answer.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  let session;
  const close = async () => {
    if (session) await wd("DELETE", `/session/${session}`).catch(() => {});
    driver.kill("SIGTERM");
  };
  try {
    for (let attempt = 0; ; attempt++) {
      try {
        await wd("GET", "/status");
        break;
      } catch (error) {
        if (attempt >= 100) throw new Error(`the driver did not answer: ${error.message}`);
        await sleep(100);
      }
    }
    session = (
      await wd(
        "POST",
        "/session",
        {
          capabilities: {
            alwaysMatch: { "webkitgtk:browserOptions": { binary: launcher, args: [] } },
          },
        },
        150_000,
      )
    ).sessionId;
  } catch (error) {
    await close();
    throw error;
  }
  // Runs `body` in the page; it settles through `done`. `limitMs` bounds the whole script.
  const inPage = (body, limitMs = 60_000) =>
    wd(
      "POST",
      `/session/${session}/execute/async`,
      {
        script: `const done = arguments[arguments.length - 1]; (async () => { ${body} })().then(done, (e) => done({ thrown: typeof e === "object" && !(e instanceof Error) ? JSON.stringify(e) : String(e) }));`,
        args: [],
      },
      limitMs + 5_000,
    );
  if (session) {
    await wd("POST", `/session/${session}/timeouts`, { script: 600_000 });
  }
  for (let i = 0; i < 100; i++) {
    if ((await inPage("return document.readyState;")) === "complete") break;
    await sleep(100);
  }
  // Waits (up to `limitMs`) for the element the XPath `path` names to be there and enabled,
  // then clicks it as a pointer would. A toast or an animation in the way is waited out too.
  async function click(path, limitMs = 60_000) {
    const end = Date.now() + limitMs;
    for (;;) {
      try {
        const found = await wd("POST", `/session/${session}/element`, { using: "xpath", value: path });
        const id = Object.values(found)[0];
        if (await wd("GET", `/session/${session}/element/${id}/enabled`)) {
          await wd("POST", `/session/${session}/element/${id}/click`, {});
          return;
        }
      } catch (error) {
        if (Date.now() >= end) throw new Error(`could not click ${path}: ${error.message}`);
      }
      if (Date.now() >= end) throw new Error(`${path} stayed disabled`);
      await sleep(100);
    }
  }
  // Runs the expression `test` in the page until it gives a truthy value (which it answers),
  // at most `limitMs`; then fails with `what` and the text the page shows.
  async function until(what, test, limitMs = 60_000) {
    const seen = await inPage(
      `for (const end = Date.now() + ${limitMs}; ; ) {
         const value = (() => ${test})();
         if (value) return { value };
         if (Date.now() >= end) return { text: document.body.innerText };
         await new Promise((r) => setTimeout(r, 100));
       }`,
      limitMs,
    );
    if (seen?.thrown) throw new Error(`${what}: ${seen.thrown}`);
    if (!seen?.value) throw new Error(`${what}: the page shows ${JSON.stringify(seen?.text)}`);
    return seen.value;
  }
  return { wd, inPage, click, until, session, close, driver };
}

// Collects failures; `report` prints them and sets the exit status.
export function checks() {
  const failures = [];
  return {
    failures,
    expect(ok, what, detail) {
      if (!ok) failures.push(`${what}: ${JSON.stringify(detail)}`);
    },
    report(passed) {
      if (failures.length) {
        for (const failure of failures) console.error("FAIL:", failure);
        process.exit(1);
      }
      console.log(passed);
    },
  };
}

// A reference server on the data folder `name` in HOME with `options` (`--demo` publishes the
// demo games), signing with the development keys of `keyDir`. Gives { server, baseUrl, caFile,
// ... } from its ready line.
export async function startServer(keyDir, name, options = []) {
  const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
  const server = spawn(
    "node",
    [path.join(source, "tools/refserver"), ...options, "--port", "0", "--data",
      path.join(process.env.HOME, name), "--key-dir", keyDir],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const lines = readline.createInterface({ input: server.stdout });
  // The bound is cleared once the line comes: a pending timer would keep Node from exiting.
  let bound;
  const ready = await Promise.race([
    new Promise((resolve) => lines.once("line", resolve)),
    new Promise((_, reject) => {
      bound = setTimeout(() => reject(new Error("no ready line")), 120_000);
    }),
  ]).finally(() => clearTimeout(bound));
  return { server, ...JSON.parse(ready) };
}

// The reference server with the demo games, on the data folder "refserver".
export function startDemoServer(keyDir) {
  return startServer(keyDir, "refserver", ["--demo"]);
}

// The launcher's settings and its update service point at the server `served` (a reference
// server's ready line), the desktop's https handler at the stand-in browser that signs in at
// once (follow_link.mjs), and the window trusts the server's own certificate for 127.0.0.1.
export function prepareDesktop({ baseUrl, caFile, certFile }) {
  const home = process.env.HOME;
  const here = path.dirname(fileURLToPath(import.meta.url));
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
  Object.assign(process.env, {
    SSL_CERT_FILE: caFile,
    NODE_EXTRA_CA_CERTS: caFile,
    TOVRIN_DEV_SERVER_CERT: certFile,
    TOVRIN_DEV_SERVER_HOST: "127.0.0.1",
    TOVRIN_LAUNCHER_API: `${baseUrl}/api/v1`,
  });
}
