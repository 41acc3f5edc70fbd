// The library screen with many games, in Chromium with the fake core: the first paint of a cold
// start on the library, how long its first render takes (script, style and layout time from
// Chromium's own counters, and the time until the grid stands), how long a card takes to show a
// "download:progress" event, how long a search keystroke takes to the updated count, and
// whether scrolling the whole grid while four "download:progress" events a second arrive
// blocks the page (Long Tasks API, and the page thread's own time per task from a trace); then
// the same scroll over a store list grown page by page to 1,000 cards. Each figure is printed
// beside its goal with its share of it, and beside the same measure with a handful of games, so
// one run gives both.
//   node bench/ui-library/ui_library_bench.mjs [DIST_FOLDER] [GAMES] [STORE_CARDS]
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "../../desktop/ui");
const { chromium } = await import(join(ui, "node_modules/playwright-core/index.mjs"));
const { chromiumPath, fakeCoreScript, serveDist } = await import(join(ui, "test/serve.mjs"));

const dist = process.argv[2] ?? join(here, "../../build/release/desktop/dist");
const games = Number(process.argv[3] ?? 2000);
const storeCards = Number(process.argv[4] ?? 1000);
const storePage = 100;
const few = 20;

const server = await serveDist(dist);
const fake = await fakeCoreScript();
const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"], timeout: 60_000 });
const deadline = setTimeout(() => {
  console.error("ui-library bench: timed out");
  process.exit(1);
}, 600_000);

async function open(scenario, hash) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
  const page = await context.newPage();
  page.setDefaultTimeout(60_000);
  await page.addInitScript(
    ({ scenario, fake }) => {
      window.__tovrinScenario = scenario;
      (0, eval)(fake);
      window.__longTasks = [];
      new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({
        type: "longtask",
        buffered: true,
      });
    },
    { scenario, fake },
  );
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  await page.goto(`${server.origin}/${hash}`);
  await page.waitForSelector("h1");
  return { page, context, cdp };
}

// Chromium's own counts of the time spent running script, recalculating style and laying out,
// in milliseconds.
async function counters(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const of = (name) => metrics.find((m) => m.name === name).value * 1000;
  return { script: of("ScriptDuration"), style: of("RecalcStyleDuration"), layout: of("LayoutDuration") };
}
const since = (after, before) => Object.fromEntries(Object.keys(after).map((k) => [k, after[k] - before[k]]));

// In the page: runs `change`, waits (checking after every task, a minute at most) until `done`
// holds, lays the page out, and answers the time all that took.
const timedInPage = (page, change, done, arg) =>
  page.evaluate(
    ({ change, done, arg }) =>
      new Promise((resolve, reject) => {
        const act = new Function("arg", change);
        const ready = new Function("arg", done);
        const start = performance.now();
        act(arg);
        const poll = () => {
          if (performance.now() - start > 60_000) return void reject(new Error(`never came: ${done} (${JSON.stringify(arg)})`));
          if (!ready(arg)) return void setTimeout(poll, 0);
          void document.querySelector("main").scrollHeight;
          resolve(performance.now() - start);
        };
        setTimeout(poll, 0);
      }),
    { change, done, arg },
  );

// The grid stands for `arg` cards: its row count says so and the rows in view are laid out. The
// grid renders only the rows near the view, so this is when the user sees it whole.
const gridHolds = (label) => `
  const grid = document.querySelector('[role="grid"][aria-label="${label}"]');
  const row = grid?.querySelector('[role="row"]');
  if (!row) return false;
  const columns = getComputedStyle(row).gridTemplateColumns.split(" ").length;
  return Number(grid.getAttribute("aria-rowcount")) === Math.ceil(arg / columns);`;

// The library's first render: from the hash change to the laid-out grid.
async function firstRender(count) {
  const { page, context, cdp } = await open({ theme: "light", games: count, busy: true }, "#/settings");
  await page.waitForFunction(() => window.__fakeCore.calls.some((c) => c.identifier === "plugin:account|library"));
  await page.waitForTimeout(300);
  const before = await counters(cdp);
  const wall = await timedInPage(page, "location.hash = '#/library'", gridHolds("Your games"), count);
  return { page, context, cdp, wall, ...since(await counters(cdp), before) };
}

// A cold start straight onto the library: the first contentful paint and the moment the grid
// stands, both from the start of navigation.
async function coldStart(count) {
  const { page, context } = await open({ theme: "light", games: count, busy: true }, "#/library");
  const times = await page.evaluate(
    ({ count, holds }) =>
      new Promise((resolve) => {
        const stands = new Function("arg", holds);
        const poll = () => {
          const ready = stands(count);
          const paint = performance.getEntriesByName("first-contentful-paint")[0]?.startTime;
          if (ready && paint !== undefined) resolve({ paint, grid: window.__gridAt ?? performance.now() });
          else {
            if (ready) window.__gridAt ??= performance.now();
            setTimeout(poll, 0);
          }
        };
        poll();
      }),
    { count, holds: gridHolds("Your games") },
  );
  await context.close();
  return times;
}

// The running job's card follows "download:progress" events: the time from each event to the
// card's new percentage.
async function progressUpdates(page) {
  // The running game sorts last: scroll its card into the view first.
  await page.evaluate(() => {
    const main = document.querySelector("main");
    main.scrollTop = main.scrollHeight;
  });
  await page.waitForSelector('a[href="#/library/tiny-farm"]');
  const times = [];
  for (let percent = 50; percent < 60; percent++) {
    times.push(
      await timedInPage(
        page,
        `window.__fakeCore.emit("download:progress", { gameSlug: "tiny-farm", buildId: "b2", bytesDone: arg * 1e7 + 5e6, bytesTotal: 1e9, bytesPerSecond: 12e6 });`,
        `return document.getElementById(document.querySelector('a[href="#/library/tiny-farm"]').getAttribute("aria-describedby")).textContent.includes(arg + "%");`,
        percent,
      ),
    );
  }
  return times;
}

// Typing into the search field one character at a time, then deleting it again: the time of
// each keystroke until the live count reads the new number and the grid is laid out.
async function keystrokes(page) {
  const text = "test game 1";
  const steps = [...[...text].map((_, i) => text.slice(0, i + 1)), ...[...text].map((_, i) => text.slice(0, text.length - 1 - i))];
  const times = [];
  for (const value of steps) {
    const expected = await page.evaluate((v) => {
      const n = window.__fakeCore.library.data.items.filter((e) => e.game.title.toLowerCase().includes(v.trim())).length;
      return n === 1 ? "1 game shown" : `${n} games shown`;
    }, value);
    times.push(
      await timedInPage(
        page,
        `const input = document.querySelector('main input[type="search"]');
         input.value = arg.value; input.dispatchEvent(new Event("input", { bubbles: true }));`,
        `return [...document.querySelectorAll('main p[role="status"]')].some((p) => p.textContent === arg.expected);`,
        { value, expected },
      ),
    );
  }
  return times;
}

// Scrolls `main` from top to bottom (three minutes at most) one step a frame while
// "download:progress" arrives four times a second; answers the long tasks seen meanwhile and
// the slowest frame.
async function scrollWithEvents(page) {
  await page.evaluate(() => (window.__longTasks = []));
  // The page thread's own time for each task (a trace's thread time): on a loaded machine a
  // task's wall time also counts the time the thread waited for a core.
  // The trace covers the whole browser: the page's thread is the one that marks the start.
  await browser.startTracing(page, { categories: ["toplevel", "blink.user_timing"] });
  const result = await scrollInPage(page);
  const trace = JSON.parse((await browser.stopTracing()).toString("utf8"));
  const events = trace.traceEvents ?? trace;
  const mark = events.find((e) => e.name === "ui-library-scroll");
  const cpu = events
    .filter((e) => e.ph === "X" && e.name === "ThreadControllerImpl::RunTask" && e.pid === mark?.pid && e.tid === mark?.tid && e.tdur !== undefined)
    .map((e) => e.tdur / 1000);
  return { ...result, cpuTasks: cpu.filter((t) => t > 50), cpuLongest: Math.max(0, ...cpu), cpuTotal: cpu.reduce((a, b) => a + b, 0) };
}

function scrollInPage(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        performance.mark("ui-library-scroll");
        const main = document.querySelector("main");
        main.scrollTop = 0;
        let done = 0;
        const ticker = setInterval(() => {
          done = Math.min(done + 25e6, 1e9);
          window.__fakeCore.emit("download:progress", { gameSlug: "tiny-farm", buildId: "b2", bytesDone: done, bytesTotal: 1e9, bytesPerSecond: 12e6 });
        }, 250);
        let last = performance.now();
        let slowest = 0;
        let frames = 0;
        const start = last;
        const step = () => {
          const now = performance.now();
          slowest = Math.max(slowest, now - last);
          last = now;
          frames += 1;
          if (main.scrollTop + main.clientHeight >= main.scrollHeight - 1 || now - start > 180_000) {
            clearInterval(ticker);
            setTimeout(() => resolve({ longTasks: window.__longTasks.slice(), slowest, frames, seconds: (now - start) / 1000 }), 100);
            return;
          }
          main.scrollTop += 120;
          requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
  );
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const ms = (v) => `${v.toFixed(1).padStart(7)} ms`;
function row(what, value, goal, base) {
  const share = goal ? `  goal ≤ ${goal} ms (${(value / goal).toFixed(2)} of it)` : "";
  const ratio = base ? `  ${(value / base).toFixed(1)}× the ${few}-game figure` : "";
  console.log(`${what.padEnd(44)} ${ms(value)}${share}${ratio}`);
}
const threadTime = (what, scroll) =>
  console.log(
    `${what.padEnd(44)} ${scroll.cpuTotal.toFixed(0)} ms in all, longest task ${scroll.cpuLongest.toFixed(0)} ms, ` +
      `tasks over 50 ms: ${scroll.cpuTasks.length}`,
  );
const tasks = (list) => (list.length ? `${list.length}, longest ${Math.max(...list).toFixed(0)} ms` : "none");

try {
  const smallCold = await coldStart(few);
  const bigCold = await coldStart(games);
  row(`cold start on the library, ${games} games: first paint`, bigCold.paint, null, smallCold.paint);
  row(`cold start on the library, ${games} games: the grid`, bigCold.grid, null, smallCold.grid);

  const small = await firstRender(few);
  const smallProgress = await progressUpdates(small.page);
  const smallKeys = await keystrokes(small.page);
  await small.context.close();

  const big = await firstRender(games);
  row(`library first render, ${games} games: script`, big.script, 250, small.script);
  row(`library first render, ${games} games: style`, big.style, null, small.style);
  row(`library first render, ${games} games: layout`, big.layout, null, small.layout);
  row(`library first render, ${games} games: to the grid`, big.wall, null, small.wall);
  const progress = await progressUpdates(big.page);
  row(`card update on a progress event, median of ${progress.length}`, median(progress), null, median(smallProgress));
  const keys = await keystrokes(big.page);
  row(`search keystroke to the count, median of ${keys.length}`, median(keys), 50, median(smallKeys));
  row("search keystroke to the count, slowest", Math.max(...keys), 50, Math.max(...smallKeys));
  const scroll = await scrollWithEvents(big.page);
  console.log(
    `${"library scroll with 4 progress events/s".padEnd(44)} ${scroll.frames} frames in ${scroll.seconds.toFixed(1)} s, ` +
      `slowest frame ${scroll.slowest.toFixed(0)} ms, tasks over 50 ms: ${tasks(scroll.longTasks)}`,
  );
  threadTime("library scroll: the page thread's time", scroll);
  await big.context.close();

  // The store list grown to `storeCards` cards by "Show more games", a page of 100 at a time.
  const { page, context, cdp } = await open({ theme: "light", games: storeCards, busy: true }, "#/settings");
  await page.evaluate((size) => (window.__fakeCore.storePageSize = size), storePage);
  const before = await counters(cdp);
  const firstPage = await timedInPage(page, "location.hash = '#/store'", gridHolds("Games"), storePage);
  const pages = [];
  for (let n = 2 * storePage; n <= storeCards; n += storePage) {
    pages.push(
      await timedInPage(
        page,
        `[...document.querySelectorAll("main button")].find((b) => b.textContent.trim() === "Show more games").click()`,
        gridHolds("Games"),
        n,
      ),
    );
  }
  const storeSpent = since(await counters(cdp), before);
  row(`store first page of ${storePage}`, firstPage, null);
  row(`store "Show more games", median of ${pages.length}`, median(pages), null);
  row(`store "Show more games", the last (to ${storeCards})`, pages.at(-1), null);
  row(`store grown to ${storeCards}: script in all`, storeSpent.script, null);
  row(`store grown to ${storeCards}: style and layout in all`, storeSpent.style + storeSpent.layout, null);
  const storeScroll = await scrollWithEvents(page);
  console.log(
    `${`store scroll of ${storeCards} cards with 4 events/s`.padEnd(44)} ${storeScroll.frames} frames in ${storeScroll.seconds.toFixed(1)} s, ` +
      `slowest frame ${storeScroll.slowest.toFixed(0)} ms, tasks over 50 ms: ${tasks(storeScroll.longTasks)}`,
  );
  threadTime("store scroll: the page thread's time", storeScroll);
  await context.close();
} finally {
  clearTimeout(deadline);
  await browser.close();
  server.close();
}
