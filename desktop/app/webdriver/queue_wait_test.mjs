// The window started while another process holds the download queue: the engine driver
// (tovrin-engine queue --action run) downloading a game slowly from the reference server. Every
// command of the other plugins answers within a second while the launcher waits for the queue;
// the downloads commands say why they cannot answer ("starting" while it waits, "queue-busy"
// after), and so does the Downloads page; once the driver lets go, they work again with the
// driver's job in the list.
// Run inside virtual_session.sh:
//   node queue_wait_test.mjs PATH/TO/tovrin-launcher-webdriver PATH/TO/WebKitWebDriver KEY_DIR
//                            PATH/TO/tovrin-engine
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { checks, openLauncher, prepareDesktop, startServer } from "./driver.mjs";

const [launcher, driverProgram, keyDir, engineProgram] = process.argv.slice(2);
const { failures, expect, report } = checks();
const home = process.env.HOME;
const data = path.join(home, ".local/share/com.tovrin.launcher");
const library = path.join(home, "games");
const boundMs = 1_000;
const busy = {
  code: "queue-busy",
  message: "another Tovrin Launcher process is using the download queue; try again once it has ended",
};
const starting = { code: "starting", message: "the launcher is still starting" };

// Each call from the page with the time its answer took; a failure's value is the page's error.
const timedCalls = (calls) => `
  const out = [];
  for (const [command, args] of ${JSON.stringify(calls)}) {
    const sent = performance.now();
    const answer = await window.tovrinShell.invoke(command, args).then(
      (ok) => ({ ok }),
      (failed) => ({ failed: typeof failed === "string" ? (() => { try { return JSON.parse(failed); } catch { return failed; } })() : failed }),
    );
    out.push({ command, ms: performance.now() - sent, ...answer });
  }
  return out;`;

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

let served;
let engine;
let launched;
try {
  // Slow chunk bodies keep the driver's job downloading until the test ends it.
  const faults = path.join(home, "faults.json");
  fs.writeFileSync(faults, JSON.stringify({ match: { route: "/storage/chunks/{sha256}" }, bytesPerSecond: 8192 }));
  served = await startServer(keyDir, "refserver", ["--demo", "--faults", faults]);
  prepareDesktop(served);
  fs.mkdirSync(library, { recursive: true });
  const queued = spawnSync(engineProgram, [
    "queue", "--action", "enqueue", "--data", data, "--library", library, "--games", "quiet-harbor",
  ], { encoding: "utf8" });
  if (queued.status !== 0) throw new Error(`the driver's enqueue failed: ${queued.stderr}`);
  const engineErr = path.join(home, "engine.err");
  engine = spawn(engineProgram, [
    "queue", "--action", "run", "--data", data, "--api", served.baseUrl, "--ca", served.caFile,
    "--library", library, "--connections", "1",
  ], { stdio: ["ignore", "ignore", fs.openSync(engineErr, "w")] });
  const exited = new Promise((resolve) => engine.once("exit", (code) => resolve(code)));
  const staging = path.join(library, "quiet-harbor/.tovrin/staging");
  for (const end = Date.now() + 120_000; !fs.existsSync(staging); await sleep(50)) {
    if (Date.now() > end) throw new Error(`the driver never downloaded: ${fs.readFileSync(engineErr, "utf8")}`);
  }

  launched = await openLauncher(driverProgram, launcher);
  const { inPage, click, until } = launched;
  const others = [
    ["plugin:settings|ping", {}],
    ["plugin:settings|get_settings", {}],
    ["plugin:account|ping", {}],
    ["plugin:play|ping", {}],
    ["plugin:update|ping", {}],
    ["plugin:downloads|ping", {}],
    ["plugin:downloads|list_libraries", {}],
    ["plugin:downloads|installed_games", {}],
  ];
  // Until the wait has ended: the others answer promptly each time, the queue says why not.
  const seenQueue = [];
  for (const end = Date.now() + 60_000; ; await sleep(200)) {
    const answers = await inPage(timedCalls([...others, ["plugin:downloads|queue", {}]]));
    if (answers?.thrown) throw new Error(`the page's script failed: ${answers.thrown}`);
    const queueAnswer = answers.pop();
    for (const { command, ms, ok, failed } of answers) {
      expect(failed === undefined, `${command} answers`, failed);
      expect(ms < boundMs, `${command} answers within a second while the queue is held`, Math.round(ms));
    }
    seenQueue.push(queueAnswer.failed ?? { ok: queueAnswer.ok });
    if (!same(queueAnswer.failed, starting) || Date.now() > end) break;
  }
  // Each different answer once, with how many times in a row it came.
  const runs = [];
  for (const seen of seenQueue) {
    if (runs.length && same(runs[runs.length - 1].seen, seen)) runs[runs.length - 1].times++;
    else runs.push({ seen, times: 1 });
  }
  const last = seenQueue[seenQueue.length - 1];
  expect(same(last, busy), "the queue is busy once the wait ends", runs);
  expect(seenQueue.every((seen) => same(seen, starting) || same(seen, busy)), "the queue says starting, then busy", runs);
  console.log(`the queue said ${runs.map(({ seen, times }) => `${seen.code ?? "ok"} x${times}`).join(", ")}`);

  // The Downloads page says so rather than showing an empty queue.
  const alert = `(document.querySelector("main [role=alert]")?.innerText ?? "")`;
  await click(`//nav[@aria-label="Main"]//a[normalize-space()="Downloads"]`);
  await until("the Downloads page's note", `${alert}.includes(${JSON.stringify(`Couldn't load the download queue. ${busy.message}`)})`);

  // The driver lets go; the next downloads command takes the queue with its job.
  engine.kill("SIGTERM");
  expect((await exited) === 0, "the driver ends by itself", fs.readFileSync(engineErr, "utf8"));
  const after = await inPage(timedCalls([["plugin:downloads|queue", {}]]));
  const jobs = after?.[0]?.ok;
  expect(Array.isArray(jobs) && jobs.some((job) => job.gameSlug === "quiet-harbor"),
    "the queue answers with the driver's job once it lets go", after);
  // The queue's first event may have refreshed the page already; else "Try again" does.
  await inPage(`document.querySelector("main [role=alert] button")?.click(); return true;`);
  await until("the driver's job on the Downloads page", `!${alert} && /quiet harbor/i.test(document.querySelector("main").innerText)`);
} catch (error) {
  failures.push(error.message);
} finally {
  await launched?.close();
  engine?.kill("SIGKILL");
  served?.server.kill();
}

report("queue wait test passed");
