// The page's weight and first paint: the script and stylesheet sizes (plain and Brotli, as the
// launcher embeds them), all nine assets compressed, and the first contentful paint in Chromium
// (median of several cold loads with the fake core). Prints each figure beside its goal.
//   node bench/ui/ui_bench.mjs [DIST_FOLDER] [LOADS]
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, "../../desktop/ui");
const { chromium } = await import(join(ui, "node_modules/playwright-core/index.mjs"));
const { chromiumPath, fakeCoreScript, serveDist } = await import(join(ui, "test/serve.mjs"));

const dist = process.argv[2] ?? join(here, "../../build/release/desktop/dist");
const loads = Number(process.argv[3] ?? 10);
const kb = (bytes) => (bytes / 1000).toFixed(1);

function walk(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const brotli = (data) => brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
const files = walk(dist).map((path) => {
  const data = readFileSync(path);
  return { path, plain: data.length, compressed: brotli(data) };
});
const script = files.find((f) => f.path.endsWith(".js"));
const style = files.find((f) => f.path.endsWith(".css"));
const total = files.reduce((sum, f) => sum + f.compressed, 0);

const rows = [
  ["script, minified", script.plain, 150_000],
  ["script, Brotli", script.compressed, 50_000],
  ["stylesheet, minified", style.plain, 30_000],
  [`the ${files.length} assets, Brotli`, total, 400_000],
];
for (const [what, bytes, goal] of rows) {
  console.log(`${what.padEnd(24)} ${kb(bytes).padStart(7)} KB  goal ≤ ${kb(goal)} KB  (${(bytes / goal).toFixed(2)} of it)`);
}

const server = await serveDist(dist);
const fake = await fakeCoreScript();
const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"], timeout: 60_000 });
const paints = [];
try {
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
    const page = await context.newPage();
    await page.addInitScript((source) => (0, eval)(source), fake);
    await page.goto(`${server.origin}/`);
    await page.waitForSelector("h1");
    paints.push(
      await page.evaluate(
        () =>
          new Promise((done) => {
            const found = () => performance.getEntriesByName("first-contentful-paint")[0]?.startTime;
            const poll = () => (found() !== undefined ? done(found()) : setTimeout(poll, 20));
            poll();
          }),
      ),
    );
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
}
paints.sort((a, b) => a - b);
const median = paints[Math.floor(paints.length / 2)];
console.log(`first contentful paint   ${median.toFixed(0).padStart(7)} ms  median of ${loads} (min ${paints[0].toFixed(0)}, max ${paints.at(-1).toFixed(0)})`);
