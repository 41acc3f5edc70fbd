// A switch of offline mode as the Downloads page meets it, builds side by side: 200 waiting
// jobs, and per switch the core's burst of one "download:state" event per job, handed over in
// one call as the window hands events that come together. The fake core answers each queue
// reading in a task of its own, as the window's round trip does. Per switch: the readings of
// the queue, the time until the last reading is answered and the rows show the new state, and
// Chromium's script and task time. Rounds interleave the builds; each later build's figures are
// also given as ratios to the first's, round by round. A build named NAME=DIST:1 gets a switch
// of one event (a core that tells only the running job, as before every waiting job said why).
//   node bench/ui/offline_switch_bench.mjs ROUNDS SWITCHES NAME=DIST[:1] NAME=DIST[:1]...
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "../../desktop/ui");
const { chromium } = await import(join(ui, "node_modules/playwright-core/index.mjs"));
const { chromiumPath, fakeCoreScript, serveDist } = await import(join(ui, "test/serve.mjs"));

const [rounds, switches] = [Number(process.argv[2]), Number(process.argv[3])];
const builds = process.argv.slice(4).map((arg) => {
  const [name, dist, events] = arg.match(/^([^=]+)=([^:]+)(?::(\d+))?$/)?.slice(1) ?? [];
  return { name, dist, events: events === undefined ? undefined : Number(events) };
});
if (!(rounds > 0 && switches > 0 && builds.length > 0 && builds.every((b) => b.name))) {
  console.error("usage: offline_switch_bench.mjs ROUNDS SWITCHES NAME=DIST[:1]...");
  process.exit(2);
}
const jobs = 200;
const reason = "Offline mode is on. Turn it off to do this.";

const fake = await fakeCoreScript();
for (const build of builds) build.server = await serveDist(build.dist);
const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"], timeout: 60_000 });
const deadline = setTimeout(() => {
  console.error("offline switch bench: timed out");
  process.exit(1);
}, 1_800_000);

// Runs in the page: the jobs, and a shell whose queue answers come back a task later.
function setUp({ jobs }) {
  const core = window.__fakeCore;
  core.queue = Array.from({ length: jobs }, (_, i) => ({
    id: i + 1,
    kind: "install",
    gameSlug: `test-game-${i + 1}`,
    library: "/home/you/Games",
    channel: "stable",
    platform: "linux-x64",
    status: "queued",
    buildId: "b2",
    error: null,
    report: null,
    progress: null,
  }));
  const shell = window.tovrinShell;
  const invoke = shell.invoke;
  window.__readings = { asked: 0, answered: 0 };
  shell.invoke = (identifier, args) => {
    const reading = identifier === "plugin:downloads|queue";
    if (reading) window.__readings.asked++;
    return invoke(identifier, args).then(
      (answer) =>
        new Promise((done) =>
          setTimeout(() => {
            if (reading) window.__readings.answered++;
            done(answer);
          }, 0),
        ),
    );
  };
}

// Runs in the page: one switch, to `held`; resolves with its readings and time to settle.
function oneSwitch({ held, reason, events }) {
  const core = window.__fakeCore;
  const readings = window.__readings;
  const asked = readings.asked;
  const error = held ? { code: "offline-mode", message: reason } : null;
  core.queue = core.queue.map((job) => ({ ...job, error }));
  const start = performance.now();
  for (const job of core.queue.slice(0, events)) {
    core.emit("download:state", { type: "download-state", gameSlug: job.gameSlug, buildId: "b2", state: "queued", error: error?.message ?? null });
  }
  const shown = () => {
    const rows = document.querySelectorAll(".row .bad");
    return held ? rows.length === core.queue.length && [...rows].every((r) => r.textContent === reason) : rows.length === 0;
  };
  return new Promise((done) => {
    const look = () => {
      if (readings.answered === readings.asked && readings.asked > asked && shown()) {
        requestAnimationFrame(() => done({ readings: readings.asked - asked, ms: performance.now() - start }));
      } else {
        setTimeout(look, 0);
      }
    };
    look();
  });
}

async function measure(build) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(60_000);
    await page.addInitScript((source) => (0, eval)(source), fake);
    await page.addInitScript(setUp, { jobs });
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    await page.goto(`${build.server.origin}/#/downloads`);
    await page.waitForFunction((n) => document.querySelectorAll(".row").length === n, jobs);
    const metrics = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      const of = (name) => metrics.find((m) => m.name === name).value * 1000;
      return { script: of("ScriptDuration"), task: of("TaskDuration"), heap: metrics.find((m) => m.name === "JSHeapUsedSize").value };
    };
    await cdp.send("HeapProfiler.collectGarbage");
    const before = await metrics();
    const each = [];
    for (let i = 0; i < switches; i++) each.push(await page.evaluate(oneSwitch, { held: i % 2 === 0, reason, events: build.events }));
    const after = await metrics();
    await cdp.send("HeapProfiler.collectGarbage");
    const collected = await metrics();
    return {
      ms: median(each.map((s) => s.ms)),
      readings: median(each.map((s) => s.readings)),
      script: (after.script - before.script) / switches,
      task: (after.task - before.task) / switches,
      heapMiB: (collected.heap - before.heap) / 2 ** 20,
    };
  } finally {
    await context.close();
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const runs = Object.fromEntries(builds.map((b) => [b.name, []]));
try {
  for (let round = 0; round < rounds; round++) {
    // Interleaved, the order turned every round, so neither build always goes first.
    const order = round % 2 ? [...builds].reverse() : builds;
    for (const build of order) runs[build.name].push(await measure(build));
  }
} finally {
  clearTimeout(deadline);
  await browser.close();
  for (const build of builds) build.server.close();
}

const figures = [
  ["readings per switch", "readings", 0],
  ["settle ms (median of the switches)", "ms", 1],
  ["script ms per switch", "script", 1],
  ["task ms per switch", "task", 1],
  ["heap growth MiB after gc", "heapMiB", 2],
];
const spread = (values, digits) =>
  `${median(values).toFixed(digits)} (${Math.min(...values).toFixed(digits)}–${Math.max(...values).toFixed(digits)})`;
console.log(`${jobs} jobs, ${switches} switches a round, ${rounds} rounds; median (min–max) over rounds`);
for (const [label, key, digits] of figures) {
  const cells = builds.map((b) => `${b.name} ${spread(runs[b.name].map((r) => r[key]), digits)}`);
  const ratios = builds.slice(1).map((b) => {
    const per = runs[b.name].map((r, i) => r[key] / runs[builds[0].name][i][key]);
    return `${b.name}/${builds[0].name} ${spread(per, 2)}`;
  });
  console.log(`${label.padEnd(36)} ${[...cells, ...(key === "heapMiB" ? [] : ratios)].join("  ")}`);
}
