// The layout at its breakpoints: download rows drop their picture at 40rem, the store game
// page's 18rem side panel sits beside the text (sticky) above 60rem and joins the one column
// at 60rem, card grids keep columns of at least 15rem; and the list screens (library, store,
// downloads) at 640×480 in both themes, screenshotted and checked for content that overflows
// the window or lies on top of other content. And on every route, at both window sizes and in
// both themes, the page is exactly the window's height and the wheel scrolls the main region
// alone, the navigation staying in view. The page draws its own controls in both themes: check
// boxes, radio buttons and selects on the theme's surface (none white in the dark theme), the
// library search field a text field like the others; the game pages keep the spacing scale
// between the hero and the title and above each section heading.
//   checkLayout(harness) with the harness of browser-walk.mjs

const rem = 16;

// Runs in the page: what of the main region overflows sideways or overlaps. The pieces
// compared are the laid-out text fragments and the controls and pictures; two pieces overlap
// when their boxes share more than a pixel each way and neither holds the other.
function layoutProblems() {
  const main = document.querySelector("main");
  const bounds = main.getBoundingClientRect();
  const problems = [];
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) problems.push(`the page scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
  const describe = (e) => `${e.tagName.toLowerCase()} "${(e.getAttribute("aria-label") ?? e.textContent ?? "").trim().slice(0, 40)}"`;
  const clipped = (e) => {
    for (let a = e.parentElement; a && a !== main; a = a.parentElement) {
      if (getComputedStyle(a).overflowX !== "visible") return true;
    }
    return false;
  };
  const pieces = [];
  const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    // A glyph run's box is its font's full height; a block with a tighter line height lays
    // lines closer than that without any ink touching, so such runs are cut to their block.
    const owner = node.parentElement;
    const block = getComputedStyle(owner).display !== "inline" ? owner.getBoundingClientRect() : null;
    for (const run of range.getClientRects()) {
      const rect = block ? new DOMRect(run.x, Math.max(run.top, block.top), run.width, Math.min(run.bottom, block.bottom) - Math.max(run.top, block.top)) : run;
      pieces.push({ owner, rect });
    }
  }
  for (const e of main.querySelectorAll('img, button, input, select, textarea, [role="progressbar"], [role="img"]')) {
    pieces.push({ owner: e, rect: e.getBoundingClientRect() });
  }
  // Text for screen readers alone sits in a box clipped to a pixel on purpose.
  const hiddenBox = (e) => {
    for (let a = e; a && a !== main; a = a.parentElement) {
      const box = a.getBoundingClientRect();
      if (box.width <= 1 || box.height <= 1) return true;
    }
    return false;
  };
  const seen = pieces.filter(
    ({ owner, rect }) =>
      rect.width > 1 && rect.height > 1 && getComputedStyle(owner).visibility === "visible" && !hiddenBox(owner),
  );
  for (const { owner, rect } of seen) {
    if ((rect.right > bounds.right + 1 || rect.left < bounds.left - 1) && !clipped(owner)) {
      problems.push(`${describe(owner)} runs out of the main region (${Math.round(rect.left)}–${Math.round(rect.right)})`);
    }
  }
  for (let i = 0; i < seen.length; i++) {
    for (let j = i + 1; j < seen.length; j++) {
      const a = seen[i];
      const b = seen[j];
      if (a.owner.contains(b.owner) || b.owner.contains(a.owner)) continue;
      const x = Math.min(a.rect.right, b.rect.right) - Math.max(a.rect.left, b.rect.left);
      const y = Math.min(a.rect.bottom, b.rect.bottom) - Math.max(a.rect.top, b.rect.top);
      if (x > 1 && y > 1) problems.push(`${describe(a.owner)} overlaps ${describe(b.owner)}`);
    }
  }
  return [...new Set(problems)];
}

// Every route of the busy scenario with its heading and what shows once its content is in.
const routes = [
  ["store", "Store", '[aria-label="Games"] a'],
  ["store/orbit-racer", "Orbit Racer", 'aside[aria-label^="Get "]'],
  ["library", "Library", '[aria-label="Your games"] a'],
  ["library/orbit-racer", "Orbit Racer", '[aria-label="Play"] button'],
  ["library/tiny-farm", "Tiny Farm", '[aria-label="Play"] [role="progressbar"]'],
  ["library/moss-stone", "Moss & Stone", '[aria-label="Play"] button'],
  ["downloads", "Downloads", "main ol > li"],
  ["settings", "Settings", "main li code"],
];

// Runs in the page: the heights that tell whether the document fits the window.
function fit() {
  const root = document.scrollingElement ?? document.documentElement;
  const main = document.querySelector("main");
  return {
    window: innerHeight,
    document: root.scrollHeight,
    body: document.body.scrollHeight,
    scrolled: root.scrollTop,
    mainOverflows: main.scrollHeight > main.clientHeight,
    navTop: document.querySelector("nav").getBoundingClientRect().top,
  };
}

async function checkFit(h) {
  for (const theme of ["light", "dark"]) {
    for (const viewport of [{ width: 1100, height: 720 }, { width: 640, height: 480 }]) {
      const size = `${viewport.width}x${viewport.height}`;
      const { page } = await h.openPage({ theme, busy: true }, viewport);
      for (const [hash, heading, ready] of routes) {
        await page.evaluate((hh) => (location.hash = `#/${hh}`), hash);
        await page.waitForFunction((t) => document.querySelector("h1")?.textContent === t, heading);
        await page.waitForSelector(ready);
        await page.evaluate(() => document.fonts.ready);
        const before = await page.evaluate(fit);
        h.check(
          before.document === before.window && before.body <= before.window,
          `${theme} ${size}: #/${hash}: the page is the window's height`,
          JSON.stringify(before),
        );
        if (!before.mainOverflows) continue;
        // The wheel over the content scrolls the main region, not the page.
        const box = await page.locator("main").boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.wheel(0, 600);
        await page.waitForFunction(() => document.querySelector("main").scrollTop > 0);
        const after = await page.evaluate(fit);
        h.check(
          after.scrolled === 0 && after.navTop === before.navTop,
          `${theme} ${size}: #/${hash}: only the main region scrolls`,
          JSON.stringify(after),
        );
        await page.evaluate(() => document.querySelector("main").scrollTo(0, 0));
      }
      await page.mouse.move(-1, -1);
    }
  }
}

// Runs in the page: how the main region's controls are drawn.
function controlLooks() {
  const style = getComputedStyle(document.documentElement);
  const rgb = (token) => {
    const probe = document.createElement("i");
    probe.style.color = style.getPropertyValue(token);
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  };
  const surface = rgb("--surface");
  const primary = rgb("--primary");
  const wrong = [];
  for (const e of document.querySelectorAll('main input[type="checkbox"], main input[type="radio"], main select')) {
    const s = getComputedStyle(e);
    if (s.opacity === "0") continue;
    const want = e.checked ? primary : surface;
    if (s.backgroundColor !== want || s.appearance !== "none") {
      wrong.push(`${e.type}: ${s.appearance} ${s.backgroundColor}, not ${want}`);
    }
  }
  return wrong;
}

// Runs in the page: the height and type size of the labelled input of that label.
function fieldLook(label) {
  const input = [...document.querySelectorAll("main label")].find((l) => l.textContent.trim() === label)?.control;
  const s = getComputedStyle(input);
  return `${input.getBoundingClientRect().height} ${s.fontSize} ${s.borderTopWidth} ${s.backgroundColor}`;
}

async function checkLooks(h) {
  for (const theme of ["light", "dark"]) {
    const { page } = await h.openPage({ theme, busy: true });
    const go = async (hash, ready) => {
      await page.evaluate((hh) => (location.hash = `#/${hh}`), hash);
      await page.waitForSelector(ready);
    };
    await go("settings", "main li code");
    const settings = await page.evaluate(controlLooks);
    h.check(settings.length === 0, `${theme}: settings: check boxes, radio buttons and selects on the theme`, settings.join("; "));
    const textField = await page.evaluate(fieldLook, "Add a folder");
    await go("library", '[aria-label="Your games"] a');
    const library = await page.evaluate(controlLooks);
    h.check(library.length === 0, `${theme}: library: the sort select on the theme`, library.join("; "));
    const search = await page.evaluate(fieldLook, "Search your games");
    h.check(search === textField, `${theme}: library: the search field looks like the text fields`, `${search} vs ${textField}`);

    await go("library/orbit-racer", '[aria-label="Play"] button');
    const heroGap = await page.evaluate(() => {
      const title = document.querySelector("main h1");
      return title.getBoundingClientRect().top - title.previousElementSibling.getBoundingClientRect().bottom;
    });
    h.check(heroGap === 16, `${theme}: library game page: the title a space below the hero`, String(heroGap));
    await go("store/orbit-racer", 'aside[aria-label^="Get "]');
    const above = await page.evaluate(() =>
      [...document.querySelectorAll("main section h2")]
        .map((h2) => h2.closest("section"))
        .filter((s) => s.previousElementSibling?.tagName === "SECTION")
        .map((s) => s.getBoundingClientRect().top - s.previousElementSibling.getBoundingClientRect().bottom),
    );
    h.check(above.length === 3 && above.every((gap) => gap === 24), `${theme}: store game page: a space above each section`, JSON.stringify(above));
  }
}

export async function checkLayout(h) {
  await checkFit(h);
  await checkLooks(h);
  const listScreens = [
    ["library", "Library", '[aria-label="Your games"] a'],
    ["store", "Store", '[aria-label="Games"] a'],
    ["downloads", "Downloads", "main ol > li"],
  ];
  for (const theme of ["light", "dark"]) {
    const { page, violations, errors } = await h.openPage({ theme, busy: true }, { width: 640, height: 480 });
    for (const [id, heading, ready] of listScreens) {
      await page.evaluate((i) => (location.hash = `#/${i}`), id);
      await page.waitForFunction((t) => document.querySelector("h1")?.textContent === t, heading);
      await page.waitForSelector(ready);
      await page.evaluate(() => document.fonts.ready);
      const problems = await page.evaluate(layoutProblems);
      h.check(problems.length === 0, `${theme} 640x480: ${heading}: nothing overflows or overlaps`, problems.join("; "));
      await page.screenshot({ path: `${h.out}/${theme}-640x480-${id}.png`, fullPage: true });
    }
    h.check(violations.length === 0, `${theme} 640x480: list screens: no policy violation`, violations.join("; "));
    h.check(errors.length === 0, `${theme} 640x480: list screens: no script error`, errors.join("; "));
  }

  const { page } = await h.openPage({ theme: "light", busy: true }, { width: 40 * rem + 1, height: 720 });
  const at = async (width, hash, ready) => {
    await page.setViewportSize({ width, height: 720 });
    await page.evaluate((hh) => (location.hash = `#/${hh}`), hash);
    await page.waitForSelector(ready);
  };

  // Download rows: the picture beside the text, gone at 40rem.
  const rowPictures = () =>
    page.evaluate(() =>
      [...document.querySelectorAll("main ol > li")].map((row) => {
        const picture = row.firstElementChild.getBoundingClientRect();
        const text = row.querySelector("h3").getBoundingClientRect();
        return { shown: picture.width > 0 && picture.height > 0, beside: picture.right <= text.left };
      }),
    );
  await at(40 * rem + 1, "downloads", "main ol > li h3");
  const wide = await rowPictures();
  h.check(wide.length > 0 && wide.every((r) => r.shown && r.beside), "41rem: download rows show their picture beside the text", JSON.stringify(wide));
  await at(40 * rem, "downloads", "main ol > li h3");
  const narrow = await rowPictures();
  h.check(narrow.length > 0 && narrow.every((r) => !r.shown), "40rem: download rows drop their picture", JSON.stringify(narrow));

  // Card grids: columns of at least 15rem, as many as fit.
  for (const width of [40 * rem, 60 * rem + 1]) {
    for (const [hash, label] of [["library", "Your games"], ["store", "Games"]]) {
      await at(width, hash, `[aria-label="${label}"] a`);
      // Each of the grid's rows lays its cards out in the same tracks.
      const grid = await page.evaluate((l) => {
        const list = document.querySelector(`[aria-label="${l}"]`);
        const style = getComputedStyle(list.querySelector('[role="row"]'));
        return { inner: list.clientWidth, gap: parseFloat(style.columnGap) || 0, columns: style.gridTemplateColumns.split(" ").map(parseFloat) };
      }, label);
      const n = grid.columns.length;
      const oneMore = (n + 1) * 15 * rem + n * grid.gap;
      h.check(
        grid.columns.every((c) => c >= 15 * rem - 0.5) && oneMore > grid.inner,
        `${width / rem}rem: ${label}: columns of at least 15rem`,
        JSON.stringify(grid),
      );
    }
  }

  // The store game page: the 18rem side panel beside the text and sticky, one column at 60rem.
  const side = () =>
    page.evaluate(() => {
      const panel = document.querySelector('aside[aria-label^="Get "]');
      const box = panel.getBoundingClientRect();
      const text = panel.parentElement.querySelector("h1").getBoundingClientRect();
      return { width: box.width, beside: box.left >= text.right, position: getComputedStyle(panel).position, full: panel.parentElement.clientWidth };
    });
  await at(60 * rem + 1, "store/orbit-racer", 'aside[aria-label^="Get "]');
  const two = await side();
  h.check(
    Math.abs(two.width - 18 * rem) < 1 && two.beside && two.position === "sticky",
    "60rem and more: the store game page's side panel is 18rem, beside the text, sticky",
    JSON.stringify(two),
  );
  await at(60 * rem, "store/orbit-racer", 'aside[aria-label^="Get "]');
  const one = await side();
  h.check(
    Math.abs(one.width - one.full) < 1 && !one.beside && one.position === "static",
    "60rem: the store game page is one column",
    JSON.stringify(one),
  );
  const problems = await page.evaluate(layoutProblems);
  h.check(problems.length === 0, "60rem: the store game page: nothing overflows or overlaps", problems.join("; "));
  await page.screenshot({ path: `${h.out}/light-960-store-game.png`, fullPage: true });
}
