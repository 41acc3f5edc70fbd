// The browser walk: the built page (desktop/dist) served with the exact release policy header
// and driven in Debian's Chromium through playwright-core, with the fake core in place of the
// launcher. Walks every screen by keyboard in both themes with no policy violation; checks the
// theme tokens, the fonts, reduced motion, the focus ring, the narrow layout, the real grid's
// column count, a long windowed grid (walk-grid.mjs) and axe-core's findings; walks the game
// page's dialogs (walk-dialogs.mjs) and checks the layout at the breakpoints (walk-layout.mjs);
// keeps screenshots in test-output/.
//   node test/browser-walk.mjs [DIST_FOLDER]
// TOVRIN_UI_WALK_ONLY=screens,busy,dialogs,layout,settings,grid,motion,policy runs only those parts.
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { chromiumPath, fakeCoreScript, serveDist } from "./serve.mjs";
import { walkDialogs } from "./walk-dialogs.mjs";
import { checkLongGrid } from "./walk-grid.mjs";
import { checkLayout } from "./walk-layout.mjs";
import { checkStoredControls } from "./walk-settings.mjs";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const dist = process.argv[2] ?? join(ui, "..", "dist");
const out = process.env.TOVRIN_UI_TEST_OUTPUT ?? join(ui, "test-output");
mkdirSync(out, { recursive: true });

const only = process.env.TOVRIN_UI_WALK_ONLY?.split(",");
const wanted = (part) => !only || only.includes(part);
const failures = [];
let passed = 0;
function check(ok, what, detail = "") {
  if (ok) passed += 1;
  else failures.push(`${what}${detail ? `: ${detail}` : ""}`);
  console.log(`${ok ? "ok  " : "FAIL"} ${what}${!ok && detail ? ` (${detail})` : ""}`);
}

const server = await serveDist(dist);
const origin = server.origin;
const fake = await fakeCoreScript();
const axe = readFileSync(join(ui, "node_modules/axe-core/axe.min.js"), "utf8");

const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--no-sandbox"], timeout: 60_000 });
const deadline = setTimeout(() => {
  console.error("browser walk: timed out");
  process.exit(1);
}, 240_000);

// One tab serves every part: each part loads the page afresh (a new document, so a fresh page
// and fake core) with its scenario in the address's query, where the init script reads it.
// Opening a tab per part started a renderer and set up the tab each time.
let tab;
async function openTab() {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  const found = { violations: [], errors: [] };
  page.on("pageerror", (error) => found.errors.push(String(error)));
  // The browser asks for a favicon on its own; any other missing file is the page's fault.
  page.on("response", (r) => r.status() >= 400 && !r.url().endsWith("/favicon.ico") && found.errors.push(`${r.status()} ${r.url()}`));
  page.on("console", (m) => m.type() === "error" && !m.text().startsWith("Failed to load resource") && found.errors.push(m.text()));
  await page.exposeFunction("__reportViolation", (text) => found.violations.push(text));
  await page.addInitScript((fake) => {
    window.__tovrinScenario = JSON.parse(new URLSearchParams(location.search).get("scenario") ?? "{}");
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__reportViolation(`${e.violatedDirective} ${e.blockedURI}`),
    );
    // Runs as an init script, which the page's policy does not govern.
    (0, eval)(fake);
  }, fake);
  return { page, found };
}

async function openPage(scenario, viewport = { width: 1100, height: 720 }) {
  tab ??= await openTab();
  const { page, found } = tab;
  // What an earlier part left in the tab: the pointer (hover), emulated media, the size.
  await page.mouse.move(-1, -1);
  await page.emulateMedia({ reducedMotion: null });
  await page.setViewportSize(viewport);
  found.violations = [];
  found.errors = [];
  await page.goto(`${origin}/?scenario=${encodeURIComponent(JSON.stringify(scenario))}`);
  await page.waitForSelector("h1");
  return { page, violations: found.violations, errors: found.errors };
}

// The focused control's name as assistive technology reads it (for the controls this page
// has): aria-label, then aria-labelledby, then its label, then its text.
const focusedName = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return "<body>";
    const byIds = (ids) => ids.split(" ").map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
    const name =
      e.getAttribute("aria-label") ??
      (e.getAttribute("aria-labelledby") ? byIds(e.getAttribute("aria-labelledby")) : null) ??
      (e.labels?.length ? e.labels[0].textContent : null) ??
      e.textContent ??
      "";
    return name.trim().replace(/\s+/g, " ");
  });

// Tabs from the focused heading until the focus leaves the page or comes round again.
async function tabStops(page, most) {
  const stops = [];
  for (let i = 0; i < most; i++) {
    await page.keyboard.press("Tab");
    const name = await focusedName(page);
    stops.push(name);
    if (name === "<body>" || (name === "Skip to content" && i > 0)) break;
  }
  return stops;
}

// axe-core's serious and critical findings on the page as it stands. The half-megabyte source
// crosses to the page once per page load, not once per check.
async function seriousFindings(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate((source) => void (0, eval)(source), axe);
  return page.evaluate(async () => {
    const report = await window.axe.run(document, { resultTypes: ["violations"] });
    return report.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
}

const tokens = {
  light: { "--bg": "#f5f7fb", "--surface": "#ffffff", "--text": "#1f2438", "--primary": "#266bd9", "--link": "#1d57b4", "--focus": "#1f2438", "--tovrin-blue": "#266bd9" },
  dark: { "--bg": "#141726", "--surface": "#1f2438", "--text": "#f2f4fa", "--primary": "#266bd9", "--link": "#8db4f4", "--focus": "#ffcc33", "--tovrin-blue": "#266bd9" },
};
const bodyBackground = { light: "rgb(245, 247, 251)", dark: "rgb(20, 23, 38)" };
const screens = [
  ["1", "store", "Store"],
  ["2", "library", "Library"],
  ["3", "downloads", "Downloads"],
  ["4", "settings", "Settings"],
];

try {
  for (const theme of wanted("screens") ? ["light", "dark"] : []) {
    const { page, violations, errors } = await openPage({ theme });
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    const colours = await page.evaluate((names) => {
      const style = getComputedStyle(document.documentElement);
      return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
    }, Object.keys(tokens[theme]));
    check(JSON.stringify(colours) === JSON.stringify(tokens[theme]), `${theme}: token colours`, JSON.stringify(colours));
    check(
      (await page.evaluate(() => getComputedStyle(document.body).backgroundColor)) === bodyBackground[theme],
      `${theme}: body background`,
    );
    check(
      (await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme)) === theme,
      `${theme}: colour scheme`,
    );

    for (const [digit, id, heading] of screens) {
      await page.keyboard.press(`Alt+${digit}`);
      await page.waitForFunction((h) => document.activeElement?.tagName === "H1" && document.activeElement.textContent === h, heading);
      check(page.url().endsWith(`#/${id}`), `${theme}: Alt+${digit} opens ${heading} and focuses its heading`);
      const stops = await tabStops(page, 40);
      const unnamed = stops.filter((s) => s === "");
      check(stops.length >= 2 && stops.length < 40, `${theme}: ${heading}: the tab order ends`, stops.join(" | "));
      check(unnamed.length === 0, `${theme}: ${heading}: every tab stop is named`, stops.join(" | "));
      const results = await seriousFindings(page);
      check(results.length === 0, `${theme}: ${heading}: axe finds nothing serious`, results.join("; "));
      await page.screenshot({ path: join(out, `${theme}-${id}.png`), fullPage: true });
    }

    // Fonts: every face the stylesheet declares loads from the embedded files.
    const fonts = await page.evaluate(async () => {
      await Promise.all(["Bricolage Grotesque", "Atkinson Hyperlegible Next", "JetBrains Mono"].map((f) => document.fonts.load(`1em "${f}"`)));
      await document.fonts.ready;
      return [...document.fonts].map((f) => `${f.family}:${f.status}`);
    });
    check(fonts.length === 3 && fonts.every((f) => f.endsWith(":loaded")), `${theme}: fonts loaded`, fonts.join(", "));

    // The ring shows after keyboard focus, not after a click.
    await page.keyboard.press("Alt+4");
    await page.waitForSelector("text=Check now");
    const ring = async () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.activeElement);
        return `${s.outlineStyle} ${s.outlineWidth} ${s.outlineOffset}`;
      });
    await page.click("text=Check now");
    check((await ring()).startsWith("none"), `${theme}: no ring after a click`, await ring());
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    check((await ring()) === "solid 3px 2px", `${theme}: ring after keyboard focus`, await ring());

    check(violations.length === 0, `${theme}: no policy violation`, violations.join("; "));
    check(errors.length === 0, `${theme}: no script error`, errors.join("; "));
  }

  // The game pages and the busy downloads page, by keyboard, in both themes and at both sizes.
  const busyScreens = [
    ["library/orbit-racer", "Orbit Racer", "game-installed"],
    ["library/tiny-farm", "Tiny Farm", "game-busy"],
    ["library/moss-stone", "Moss & Stone", "game-not-installed"],
    ["downloads", "Downloads", "downloads-busy"],
    ["store/orbit-racer", "Orbit Racer", "store-game"],
  ];
  for (const theme of wanted("busy") ? ["light", "dark"] : []) {
    for (const viewport of [{ width: 1100, height: 720 }, { width: 640, height: 480 }]) {
      const size = `${viewport.width}x${viewport.height}`;
      const { page, violations, errors } = await openPage({ theme, busy: true }, viewport);
      for (const [hash, heading, shot] of busyScreens) {
        await page.evaluate((h) => (location.hash = `#/${h}`), hash);
        await page.waitForFunction((h) => document.activeElement?.tagName === "H1" && document.activeElement.textContent === h, heading);
        await page.waitForTimeout(50);
        const stops = await tabStops(page, 60);
        check(stops.length >= 2 && stops.length < 60, `${theme} ${size}: ${shot}: the tab order ends`, stops.join(" | "));
        check(!stops.includes(""), `${theme} ${size}: ${shot}: every tab stop is named`, stops.join(" | "));
        const results = await seriousFindings(page);
        check(results.length === 0, `${theme} ${size}: ${shot}: axe finds nothing serious`, results.join("; "));
        await page.screenshot({ path: join(out, `${theme}-${size}-${shot}.png`), fullPage: true });
      }
      // The lightbox: opened by keyboard, stepped, closed with Escape onto the thumbnail it ended on.
      await page.focus('button[aria-label^="Enlarge screenshot"]');
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.activeElement?.textContent === "Close");
      const lightboxAxe = await seriousFindings(page);
      check(lightboxAxe.length === 0, `${theme} ${size}: lightbox: axe finds nothing serious`, lightboxAxe.join("; "));
      await page.screenshot({ path: join(out, `${theme}-${size}-lightbox.png`) });
      await page.keyboard.press("ArrowRight");
      await page.keyboard.press("Tab");
      check((await focusedName(page)) === "Previous screenshot", `${theme} ${size}: lightbox traps Tab`, await focusedName(page));
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => !document.querySelector('[aria-modal="true"]'));
      check((await focusedName(page)) === "Screenshot 2 of 3: Level 2", `${theme} ${size}: lightbox returns focus to its thumbnail`, await focusedName(page));
      // Requirement tabs: the arrow keys move and select.
      await page.focus('[role="tab"][aria-selected="true"]');
      await page.keyboard.press("ArrowRight");
      const tab = await page.evaluate(() => [document.activeElement?.textContent, document.activeElement?.getAttribute("aria-selected")]);
      check(tab[0] === "Windows" && tab[1] === "true", `${theme} ${size}: requirement tabs select on move`, JSON.stringify(tab));
      // Downloads: a keyboard move keeps the focus on the moved job and announces it.
      await page.evaluate(() => (location.hash = "#/downloads"));
      await page.waitForSelector('[aria-label="Move Lanternfall up"]');
      await page.focus('[aria-label="Move Lanternfall up"]');
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.body.textContent.includes("Lanternfall moved to number 1 of 3."));
      check((await page.evaluate(() => document.activeElement?.id)) === "down-3", `${theme} ${size}: a moved job keeps the focus`);
      check(violations.length === 0, `${theme} ${size}: busy screens: no policy violation`, violations.join("; "));
      check(errors.length === 0, `${theme} ${size}: busy screens: no script error`, errors.join("; "));
    }
  }

  // The game page's dialogs by keyboard alone, and the layout at the breakpoints with the list
  // screens at the smallest window.
  const harness = { openPage, check, focusedName, tabStops, seriousFindings, out };
  for (const theme of wanted("dialogs") ? ["light", "dark"] : []) await walkDialogs(harness, theme);
  if (wanted("layout")) await checkLayout(harness);
  // Refused changes on the Settings page.
  for (const theme of wanted("settings") ? ["light", "dark"] : []) await checkStoredControls(harness, theme);

  // The real grid: the column count the keys use matches the laid-out tracks, and ArrowDown
  // moves by a row.
  if (wanted("grid")) {
    const { page } = await openPage({ theme: "light", games: 7 });
    await page.waitForSelector('[aria-label="Your games"] a');
    const grid = await page.evaluate(() => {
      const items = [...document.querySelectorAll('[aria-label="Your games"] [data-roving]')];
      const tracks = getComputedStyle(document.querySelector('[aria-label="Your games"] [role="row"]')).gridTemplateColumns.split(" ").length;
      return { measured: window.__columnCount(items), tracks };
    });
    check(grid.measured === grid.tracks && grid.measured > 1, "columnCount matches the grid", JSON.stringify(grid));
    await page.focus('[aria-label="Your games"] [data-roving]');
    await page.keyboard.press("ArrowDown");
    const index = await page.evaluate(() =>
      [...document.querySelectorAll('[aria-label="Your games"] [data-roving]')].indexOf(document.activeElement),
    );
    check(index === grid.measured, "ArrowDown moves one row", String(index));

    // At 700 px the navigation sits above the main region.
    await page.setViewportSize({ width: 700, height: 720 });
    const layout = await page.evaluate(() => {
      const nav = document.querySelector("nav").getBoundingClientRect();
      const main = document.querySelector("main").getBoundingClientRect();
      return { navBottom: nav.bottom, mainTop: main.top, navWidth: nav.width };
    });
    check(layout.navBottom <= layout.mainTop && layout.navWidth >= 690, "700 px: navigation above the content", JSON.stringify(layout));
    await page.screenshot({ path: join(out, "narrow-library.png"), fullPage: true });
    await checkLongGrid(harness);
  }

  // Reduced motion: the indeterminate bar's slide is cut to almost nothing.
  if (wanted("motion")) {
    const { page, violations } = await openPage({ theme: "light" });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.evaluate(() => {
      const core = window.__fakeCore;
      core.updateStatus = { ...core.updateStatus, available: { version: "0.2.0", notes: null, pubDate: null, size: 1, channel: "stable", mandatory: false, method: "appimage", ready: false } };
      core.emit("update:state", { state: "available", version: "0.2.0", error: null });
      core.emit("update:state", { state: "downloading", version: "0.2.0", error: null });
    });
    await page.waitForSelector('[role="progressbar"]');
    const motion = await page.evaluate(() => {
      const s = getComputedStyle(document.querySelector('[role="progressbar"] > div'));
      return `${s.animationDuration} ${s.animationIterationCount}`;
    });
    check(motion === "1e-05s 1" || motion === "0.00001s 1", "reduced motion cuts the slide", motion);
    check(violations.length === 0, "banner: no policy violation", violations.join("; "));
    await page.screenshot({ path: join(out, "update-banner.png") });
  }

  // The policy is really enforced: an injected inline style is refused.
  if (wanted("policy")) {
    const { page, violations } = await openPage({ theme: "light" });
    await page.evaluate(() => {
      const probe = document.createElement("div");
      probe.setAttribute("style", "color: red");
      document.body.append(probe);
    });
    // The report arrives on its own time; without one (the fault) give up after two seconds.
    const refused = () => violations.some((v) => v.startsWith("style-src"));
    for (let waited = 0; !refused() && waited < 2000; waited += 20) await page.waitForTimeout(20);
    check(refused(), "an inline style attribute is refused", violations.join("; "));
  }
} finally {
  clearTimeout(deadline);
  await browser.close();
  server.close();
}

console.log(`${passed} passed, ${failures.length} failed`);
if (failures.length) process.exit(1);
