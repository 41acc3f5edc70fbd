// A long card grid in the browser: only the rows near the view are in the page, they cover the
// view wherever it is scrolled, the grid keeps the height of all its rows, the row count and
// row numbers tell assistive technology what is not rendered, and the arrow keys, Home and End
// reach cards whose rows were not rendered, bringing them into view; a focused card keeps the
// focus out of view and when the window narrows to fewer columns.
//   checkLongGrid(harness) with the harness of browser-walk.mjs

// Runs in the page: the grid's shape as it stands.
function gridShape() {
  const grid = document.querySelector('[role="grid"][aria-label="Your games"]');
  const rows = [...grid.querySelectorAll('[role="row"]')];
  const main = document.querySelector("main").getBoundingClientRect();
  const box = grid.getBoundingClientRect();
  const style = getComputedStyle(rows[0]);
  const gap = parseFloat(style.rowGap);
  const boxes = rows.map((row) => row.getBoundingClientRect()).sort((a, b) => a.top - b.top);
  // The rows that meet the visible part of the grid leave no hole in it.
  const top = Math.max(main.top, box.top);
  const bottom = Math.min(main.bottom, box.bottom);
  let covered = top;
  for (const row of boxes.filter((b) => b.bottom > top && b.top < bottom)) {
    if (row.top > covered + gap + 1) break;
    covered = Math.max(covered, row.bottom);
  }
  const focused = document.activeElement;
  const focusBox = focused?.getBoundingClientRect();
  return {
    rowCount: Number(grid.getAttribute("aria-rowcount")),
    columns: style.gridTemplateColumns.split(" ").length,
    measured: window.__columnCount([...grid.querySelectorAll("[data-roving]")].slice(0, 12)),
    rendered: rows.length,
    numbered: rows.every((row) => Number(row.getAttribute("aria-rowindex")) === Number(row.dataset.row) + 1),
    height: box.height,
    rowHeight: boxes[0].height,
    gap,
    covered: covered >= bottom - 1,
    focused: Number(focused?.closest("[data-index]")?.getAttribute("data-index") ?? -1),
    tabStops: grid.querySelectorAll('[data-roving][tabindex="0"]').length,
    focusInView: !!focusBox && focusBox.top >= main.top - 1 && focusBox.bottom <= main.bottom + 1,
  };
}

export async function checkLongGrid(h) {
  const games = 400;
  const { page, violations, errors } = await h.openPage({ theme: "light", games });
  await page.waitForSelector('[aria-label="Your games"] [data-roving]');
  await page.evaluate(() => document.fonts.ready);
  const frames = () => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await frames();
  const shape = () => page.evaluate(gridShape);

  let s = await shape();
  const wide = s.columns;
  const rows = Math.ceil(games / wide);
  h.check(s.rowCount === rows && s.measured === s.columns, `${games} games: the row count follows the columns`, JSON.stringify(s));
  h.check(s.rendered < rows / 4 && s.numbered && s.covered, `${games} games: a few rows fill the view`, JSON.stringify(s));
  h.check(
    Math.abs(s.height - (rows * (s.rowHeight + s.gap) - s.gap)) < 1,
    `${games} games: the grid is as tall as all its rows`,
    JSON.stringify(s),
  );
  const findings = await h.seriousFindings(page);
  h.check(findings.length === 0, `${games} games: axe finds nothing serious`, findings.join("; "));

  const keys = async (what, presses, index) => {
    for (const key of presses) await page.keyboard.press(key);
    await frames();
    s = await shape();
    const want = typeof index === "function" ? index(s) : index;
    h.check(s.focused === want && s.focusInView && s.tabStops === 1 && s.covered, `${games} games: ${what}`, JSON.stringify(s));
  };
  await page.focus('[aria-label="Your games"] [data-roving]');
  await keys("Ctrl+End reaches the last card and shows it", ["Control+End"], games - 1);
  await keys("ArrowUp from there moves one row up", ["ArrowUp"], games - 1 - s.columns);
  await keys("Ctrl+Home goes back to the first card", ["Control+Home"], 0);
  await keys("ArrowDown walks rows below the view", Array(8).fill("ArrowDown"), (now) => 8 * now.columns);

  await page.evaluate(() => {
    const main = document.querySelector("main");
    main.scrollTop = main.scrollHeight / 2;
  });
  await frames();
  s = await shape();
  h.check(s.covered && s.rendered < rows / 4, `${games} games: scrolled to the middle, rows fill the view`, JSON.stringify(s));

  // A card's button focused by a click keeps the focus while the card scrolls far away.
  const button = await page.evaluate(() => {
    const last = [...document.querySelectorAll('[aria-label="Your games"] button')].at(-1);
    last.focus();
    return last.getAttribute("aria-label");
  });
  await page.evaluate(() => {
    const main = document.querySelector("main");
    main.scrollTop = main.scrollHeight;
  });
  await frames();
  h.check((await h.focusedName(page)) === button, `${games} games: a focused button keeps the focus out of view`, button);
  await page.focus('[aria-label="Your games"] [data-roving][tabindex="0"]');

  // Narrower: fewer columns, the same cards in more rows, the tab stop kept.
  await page.setViewportSize({ width: 800, height: 600 });
  await frames();
  await frames();
  s = await shape();
  h.check(
    s.columns < wide && s.rowCount === Math.ceil(games / s.columns) && s.measured === s.columns && s.numbered && s.covered,
    `${games} games at 800 px: rows follow the new columns`,
    JSON.stringify(s),
  );
  h.check(s.focused === 8 * wide, `${games} games at 800 px: the focused card keeps the focus`, JSON.stringify(s));
  await keys("the keys move by the new row", ["ArrowUp"], (now) => 8 * wide - now.columns);

  h.check(violations.length === 0, `${games} games: no policy violation`, violations.join("; "));
  h.check(errors.length === 0, `${games} games: no script error`, errors.join("; "));
}
