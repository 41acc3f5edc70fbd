// The library game page's three dialogs walked by keyboard alone: the launch options, a backup's
// restore confirmation and the save conflict. Each opens with Enter on its opener (the conflict
// also by itself when the core reports one), holds Tab and Shift+Tab inside in the expected
// order, keeps Escape to itself, answers Enter on its buttons, and gives the focus back.
//   walkDialogs(harness, theme) with the harness of browser-walk.mjs
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const conflictOf = (device) => ({
  slot: "default",
  local: { revisionId: null, deviceName: "This laptop", time: "2026-03-02T09:00:00Z", size: 4096 },
  cloud: { revisionId: "r2", deviceName: device, time: "2026-03-01T09:00:00Z", size: 2048 },
  detectedAt: "2026-03-02T09:00:00Z",
  cloudHead: "r2",
});

// The sentence of the save folder that isn't there as it was, as docs/internals/error-codes.md
// lists it, with its "{folder}" hole.
function rootMissingSentence() {
  const list = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../../docs/internals/error-codes.md"), "utf8");
  const row = list.split("\n").find((line) => line.startsWith("| `save-root-missing` |"));
  return row.split(" | ")[1];
}

// Runs in the page: each of the conflict's choices that isn't wholly in the window, inside the
// dialog's panel as it is scrolled, and the first thing at its centre.
function choicesOutOfView() {
  const panel = document.querySelector('[aria-modal="true"]').getBoundingClientRect();
  const choices = [...document.querySelectorAll('[aria-modal="true"] button')].filter(
    (b) => b.textContent.startsWith("Keep") || b.getAttribute("aria-label") === "Close",
  );
  return choices.flatMap((b) => {
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const inside = r.top >= Math.max(0, panel.top) && r.bottom <= Math.min(innerHeight, panel.bottom) && r.left >= 0 && r.right <= innerWidth;
    return inside && b.contains(hit) ? [] : [`${b.textContent.trim()} at ${Math.round(r.top)}–${Math.round(r.bottom)} of ${innerHeight}`];
  });
}

export async function walkDialogs(h, theme) {
  const { page, violations, errors } = await h.openPage({ theme, busy: true });
  const tag = `${theme}: dialogs`;
  const name = () => h.focusedName(page);
  const calls = (identifier) => page.evaluate((id) => window.__fakeCore.callsOf(id), identifier);
  const dialogOpen = () => page.evaluate(() => !!document.querySelector('[aria-modal="true"]'));
  const waitClosed = () => page.waitForFunction(() => !document.querySelector('[aria-modal="true"]'));
  const waitOpen = (title) =>
    page.waitForFunction((t) => document.querySelector('[aria-modal="true"] h2')?.textContent === t, title);
  const waitToast = (text) => page.waitForFunction((t) => document.body.textContent.includes(t), text);
  // Presses `key` once per expected name and returns the names the focus went through, marking
  // any stop outside the open dialog.
  async function stops(key, count) {
    const seen = [];
    for (let i = 0; i < count; i++) {
      await page.keyboard.press(key);
      const inside = await page.evaluate(() => !!document.activeElement?.closest('[aria-modal="true"]'));
      seen.push(inside ? await name() : `outside: ${await name()}`);
    }
    return seen;
  }
  const same = (got, want) => JSON.stringify(got) === JSON.stringify(want);

  // Escapes that reach the document: a dialog keeps its Escape to itself.
  await page.evaluate(() => {
    window.__escapes = 0;
    document.addEventListener("keydown", (e) => e.key === "Escape" && (window.__escapes += 1));
    window.__fakeCore.script("plugin:play|save_backups", () => [
      { id: "bk-1", createdAt: "2026-03-01T10:00:00Z", reason: "before-download", size: 2048 },
    ]);
  });
  await page.evaluate(() => (location.hash = "#/library/orbit-racer"));
  await page.waitForFunction(() => document.activeElement?.tagName === "H1" && document.activeElement.textContent === "Orbit Racer");

  // Launch options.
  const launchTitle = "Launch options for Orbit Racer";
  const skipLabel = "Don't sync cloud saves for this game on this computer";
  await page.focus('button:text-is("Launch options")');
  await page.keyboard.press("Enter");
  await waitOpen(launchTitle);
  h.check((await name()) === "Extra arguments", `${tag}: launch options open on their first field`, await name());
  const forward = await stops("Tab", 5);
  h.check(
    same(forward, ["Environment variables", skipLabel, "Cancel", "Save", "Extra arguments"]),
    `${tag}: launch options: Tab order, round to the first field`,
    forward.join(" | "),
  );
  const back = await stops("Shift+Tab", 1);
  h.check(same(back, ["Save"]), `${tag}: launch options: Shift+Tab from the first field to Save`, back.join(" | "));
  // Enter in the text area starts a new line; a bad line stops Save with its error.
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.type("FOO=bar");
  await page.keyboard.press("Enter");
  await page.keyboard.type("1X=2");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.waitForSelector('[aria-modal="true"] textarea[aria-invalid="true"]');
  const invalid = await page.evaluate(() => {
    const area = document.querySelector('[aria-modal="true"] textarea');
    const ids = area.getAttribute("aria-describedby").split(" ");
    return { value: area.value, described: ids.map((id) => document.getElementById(id)?.textContent) };
  });
  h.check(
    invalid.value === "FOO=bar\n1X=2" &&
      same(invalid.described, ["One a line, as NAME=value.", "Line 2: write it as NAME=value (letters, digits and _ in the name)."]),
    `${tag}: launch options: Enter in the text area adds a line; Save on a bad line shows its error`,
    JSON.stringify(invalid),
  );
  h.check(
    (await calls("plugin:play|set_launch_options")).length === 0 && (await dialogOpen()) && (await name()) === "Save",
    `${tag}: launch options: nothing sent, the dialog stays with the focus on Save`,
  );
  const launchFindings = await h.seriousFindings(page);
  h.check(launchFindings.length === 0, `${tag}: launch options: axe finds nothing serious`, launchFindings.join("; "));
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("FOO=bar");
  await page.keyboard.press("Enter");
  await page.keyboard.type("GAME_MODE= fast");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await waitClosed();
  await waitToast("Saved the launch options for Orbit Racer.");
  const stored = await page.evaluate(() => window.__fakeCore.launchOptions["orbit-racer"]?.env);
  h.check(same(stored, { FOO: "bar", GAME_MODE: " fast" }), `${tag}: launch options: Enter on Save stores the variables`, JSON.stringify(stored));
  h.check((await name()) === "Launch options", `${tag}: launch options: the focus returns to the opener after Save`, await name());
  await page.keyboard.press("Enter");
  await waitOpen(launchTitle);
  await page.waitForFunction(() => document.querySelector('[aria-modal="true"] textarea')?.value === "FOO=bar\nGAME_MODE= fast");
  await page.keyboard.press("Escape");
  await waitClosed();
  h.check(
    (await name()) === "Launch options" && (await page.evaluate(() => window.__escapes)) === 0,
    `${tag}: launch options: Escape closes them alone and returns the focus`,
    `${await name()}, ${await page.evaluate(() => window.__escapes)} escapes reached the page`,
  );
  h.check((await calls("plugin:play|set_launch_options")).length === 1, `${tag}: launch options: Escape saves nothing`);

  // A backup's restore confirmation: Cancel holds the first focus.
  const restoreButton = '[aria-label^="Restore the backup from"]';
  await page.focus(restoreButton);
  const restoreName = await name();
  await page.keyboard.press("Enter");
  await waitOpen("Restore this backup?");
  const confirmStops = [await name(), ...(await stops("Tab", 2)), ...(await stops("Shift+Tab", 1))];
  h.check(
    same(confirmStops, ["Cancel", "Restore", "Cancel", "Restore"]),
    `${tag}: restore: Cancel first, then Tab and Shift+Tab cycle inside`,
    confirmStops.join(" | "),
  );
  await page.keyboard.press("Escape");
  await waitClosed();
  h.check(
    (await name()) === restoreName && (await calls("plugin:play|restore_backup")).length === 0,
    `${tag}: restore: Escape restores nothing and returns the focus`,
    await name(),
  );
  await page.keyboard.press("Enter");
  await waitOpen("Restore this backup?");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await waitClosed();
  await waitToast("The saves you had are in Backups too.");
  const restored = await calls("plugin:play|restore_backup");
  h.check(
    same(restored, [{ gameSlug: "orbit-racer", backupId: "bk-1" }]) && (await name()) === restoreName,
    `${tag}: restore: Enter on Restore restores the chosen backup and returns the focus`,
    `${JSON.stringify(restored)}, focus on ${await name()}`,
  );

  // The save conflict: the core's report opens it by itself.
  await page.evaluate((conflict) => window.__fakeCore.emit("play:save-conflict", { gameSlug: "orbit-racer", conflict }), conflictOf("Desk"));
  await waitOpen("Which saves do you want to keep?");
  await page.waitForFunction(() => document.activeElement?.closest('[aria-modal="true"]'));
  const choices = [await name(), ...(await stops("Tab", 3)), ...(await stops("Shift+Tab", 1))];
  h.check(
    same(choices, ["Keep this computer's", "Keep the cloud's", "Keep both", "Close", "Keep both"]),
    `${tag}: conflict: the first focus on the first choice, Tab through the three and its close button, Shift+Tab back`,
    choices.join(" | "),
  );
  const newer = await page.evaluate(() => {
    const tag = [...document.querySelectorAll('[aria-modal="true"] span')].find((s) => s.textContent === "Newer");
    const root = getComputedStyle(document.documentElement);
    const s = getComputedStyle(tag);
    return { background: s.backgroundColor, colour: s.color, accent: root.getPropertyValue("--accent"), onAccent: root.getPropertyValue("--on-accent") };
  });
  h.check(
    newer.background === "rgb(255, 204, 51)" && newer.colour === "rgb(31, 36, 56)" && newer.accent === "#ffcc33" && newer.onAccent === "#1f2438",
    `${tag}: conflict: the "Newer" tag in the accent colours`,
    JSON.stringify(newer),
  );
  await page.screenshot({ path: `${h.out}/${theme}-conflict.png` });
  const conflictFindings = await h.seriousFindings(page);
  h.check(conflictFindings.length === 0, `${tag}: conflict: axe finds nothing serious`, conflictFindings.join("; "));
  await page.keyboard.press("Escape");
  await waitClosed();
  h.check(
    (await name()) === restoreName && (await page.evaluate(() => window.__escapes)) === 0,
    `${tag}: conflict: Escape closes it alone and returns the focus`,
    await name(),
  );
  await page.focus('button:text-is("Choose which to keep")');
  await page.keyboard.press("Enter");
  await waitOpen("Which saves do you want to keep?");
  // The cloud moves on while the user chooses; the next choice keeps both.
  await page.evaluate((again) => {
    let answers = 0;
    window.__fakeCore.script("plugin:play|resolve_conflict", () =>
      ++answers === 1 ? { kind: "conflict", conflict: again } : { kind: "kept-both", localSlot: "orbit-racer-laptop" },
    );
  }, conflictOf("Work desk"));
  // While a choice is under way its buttons are disabled, which drops the focus from the
  // pressed one: the dialog keeps it.
  const hold = () => page.evaluate(() => (window.__release = window.__fakeCore.hold("plugin:play|resolve_conflict")));
  const waitDisabled = () => page.waitForSelector('[aria-modal="true"] button[disabled]');
  await hold();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await waitDisabled();
  await page.waitForTimeout(50);
  h.check(
    await page.evaluate(() => !!document.activeElement?.closest('[aria-modal="true"]')),
    `${tag}: conflict: while a choice is sent the focus stays in the dialog`,
    await name(),
  );
  await page.evaluate(() => window.__release());
  await waitToast("The cloud saves changed again while you were choosing. Have another look.");
  await page.waitForFunction(() => document.querySelector('[aria-modal="true"]')?.textContent.includes("Work desk"));
  await page.waitForSelector('[aria-modal="true"] button:not([disabled])');
  const redrawn = [...(await stops("Tab", 1)), ...(await stops("Shift+Tab", 1))];
  h.check(
    same(redrawn, ["Close", "Keep both"]),
    `${tag}: conflict: redrawn with new sides, Tab and Shift+Tab still cycle inside`,
    redrawn.join(" | "),
  );
  await page.keyboard.press("Enter");
  await waitClosed();
  await waitToast("Kept both. This computer's saves are in the cloud as “orbit-racer-laptop”.");
  const sent = await calls("plugin:play|resolve_conflict");
  h.check(
    same(sent.map((a) => a.resolution), ["keep_cloud", "keep_both"]),
    `${tag}: conflict: Enter sends the focused choice`,
    JSON.stringify(sent),
  );
  h.check(
    !(await page.evaluate(() => document.body.textContent.includes("Your saves need a decision."))),
    `${tag}: conflict: resolved, the page drops its alert`,
  );
  h.check((await name()) === "Cloud saves", `${tag}: conflict: resolved, the focus goes to the cloud saves card`, await name());

  // Escape while a choice is under way still reaches the dialog; the answer that comes later
  // keeps the conflict recorded.
  await page.evaluate((conflict) => window.__fakeCore.emit("play:save-conflict", { gameSlug: "orbit-racer", conflict }), conflictOf("Desk"));
  await waitOpen("Which saves do you want to keep?");
  await page.evaluate((again) => window.__fakeCore.script("plugin:play|resolve_conflict", () => ({ kind: "conflict", conflict: again })), conflictOf("Sofa"));
  await page.waitForFunction(() => document.activeElement?.closest('[aria-modal="true"]'));
  await hold();
  await page.keyboard.press("Enter");
  await waitDisabled();
  await page.waitForTimeout(50);
  await page.keyboard.press("Escape");
  const closed = await page.evaluate(() => !document.querySelector('[aria-modal="true"]'));
  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => window.__fakeCore.callsOf("plugin:play|resolve_conflict").length === 3);
  await page.waitForTimeout(100);
  h.check(
    closed &&
      (await page.evaluate(() => window.__escapes)) === 0 &&
      (await page.evaluate(() => document.body.textContent.includes("Your saves need a decision."))),
    `${tag}: conflict: Escape while a choice is sent closes it and keeps the conflict`,
  );

  // Toasts up over the conflict (its report, the start it refused, another game's failed
  // download): at the smallest size, a wide one and the default, each of its buttons is what
  // lies at its centre; a click there makes the choice, and the toasts asking for it leave.
  const refused = "The cloud save and the save on this computer both changed. Choose which to keep first, or launch with cloud saves skipped.";
  await page.evaluate(
    ([conflict, error]) => {
      window.__fakeCore.script("plugin:play|resolve_conflict", () => ({ kind: "up-to-date" }));
      window.__fakeCore.emit("play:save-conflict", { gameSlug: "orbit-racer", conflict });
      window.__fakeCore.emit("play:state", { type: "play-state", gameSlug: "orbit-racer", state: "failed", error });
      window.__fakeCore.emit("download:state", { type: "download-state", gameSlug: "tiny-farm", buildId: "b2", state: "failed", error: "The disk is full." });
    },
    [conflictOf("Desk"), refused],
  );
  await waitOpen("Which saves do you want to keep?");
  const toastTexts = () => page.evaluate(() => [...document.querySelectorAll('[role="alert"][aria-live="assertive"] > div > span')].map((s) => s.textContent));
  await page.waitForFunction(() => document.querySelectorAll('[role="alert"][aria-live="assertive"] > div').length >= 3);
  const covered = () =>
    page.evaluate(() =>
      [...document.querySelectorAll('[aria-modal="true"] button')].flatMap((b) => {
        b.scrollIntoView({ block: "nearest" }); // the panel scrolls in a small window
        const r = b.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return b.contains(hit) ? [] : [`${b.textContent.trim()} under ${hit?.textContent?.trim().slice(0, 40)}`];
      }),
    );
  for (const size of [{ width: 640, height: 480 }, { width: 1600, height: 900 }, { width: 1100, height: 720 }]) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const under = await covered();
    h.check(under.length === 0, `${tag}: conflict at ${size.width}×${size.height}: no button under a toast`, under.join("; "));
  }
  await page.screenshot({ path: `${h.out}/${theme}-conflict-toasts.png` });
  const keepCloud = await page.evaluate(() => {
    const b = [...document.querySelectorAll('[aria-modal="true"] button')].find((e) => e.textContent.trim() === "Keep the cloud's");
    const r = b.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
  await page.mouse.click(keepCloud.x, keepCloud.y);
  const chosen = await page.waitForFunction(() => !document.querySelector('[aria-modal="true"]'), null, { timeout: 3000 }).then(
    () => true,
    () => false,
  );
  const left = await toastTexts();
  h.check(
    chosen && left.includes("Tiny Farm: The disk is full.") && !left.some((t) => t.includes("Orbit Racer")),
    `${tag}: conflict: a click on "Keep the cloud's" over toasts chooses, and its toasts leave with it`,
    `${chosen ? "chosen" : "not chosen"}; left: ${left.join(" | ")}`,
  );

  // The longest refusal, the save folder that isn't there as it was, as the core words it (from
  // the generated list of its sentences): said in the dialog beside the choices, it leaves all
  // three in view at the window's size and at its smallest, and names them as they read.
  const missing = rootMissingSentence().replace("{folder}", "/media/player/External games drive/Saves/Orbit Racer/profiles/default");
  await page.evaluate(
    ([conflict, message]) => {
      window.__fakeCore.script("plugin:play|resolve_conflict", () => {
        throw { code: "save-root-missing", message };
      });
      window.__fakeCore.emit("play:save-conflict", { gameSlug: "orbit-racer", conflict });
    },
    [conflictOf("Desk"), missing],
  );
  await waitOpen("Which saves do you want to keep?");
  const sizes = [{ width: 1100, height: 720 }, { width: 640, height: 480 }];
  for (const refused of [false, true]) {
    if (refused) {
      await page.focus('[aria-modal="true"] button:text-is("Keep both")');
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => document.querySelector('[aria-modal="true"] [role="alert"]')?.textContent.includes("isn't there"));
    }
    for (const size of sizes) {
      await page.setViewportSize(size);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const out = await page.evaluate(choicesOutOfView);
      h.check(
        out.length === 0,
        `${tag}: conflict at ${size.width}×${size.height}${refused ? " beside the longest refusal" : ""}: the three choices and Close in view`,
        out.join("; "),
      );
    }
  }
  // Scrolled to the sentence, it shows above the choices, which stay.
  const sentence = await page.evaluate(() => {
    const said = document.querySelector('[aria-modal="true"] [role="alert"]');
    said.scrollIntoView({ block: "nearest" });
    const r = said.getBoundingClientRect();
    const choices = [...document.querySelectorAll('[aria-modal="true"] button')].filter((b) => b.textContent.startsWith("Keep"));
    const top = Math.min(...choices.map((b) => b.getBoundingClientRect().top));
    return { bottom: Math.round(r.bottom), choicesTop: Math.round(top) };
  });
  const outScrolled = await page.evaluate(choicesOutOfView);
  h.check(
    sentence.bottom <= sentence.choicesTop && outScrolled.length === 0,
    `${tag}: conflict at 640×480, scrolled to the refusal: it ends above the choices, all three and Close in view`,
    `${JSON.stringify(sentence)} ${outScrolled.join("; ")}`,
  );
  await page.screenshot({ path: `${h.out}/${theme}-conflict-refused-small.png` });
  const named = [...missing.matchAll(/choose (Keep .+?) to /g)].map((m) => m[1]);
  const labels = await page.evaluate(() => [...document.querySelectorAll('[aria-modal="true"] button')].map((b) => b.textContent.trim()));
  h.check(
    named.length > 0 && named.every((name) => labels.includes(name)),
    `${tag}: conflict: the refusal names the choices as they read`,
    `named ${named.join(", ")}; buttons ${labels.join(", ")}`,
  );
  const smallFindings = await h.seriousFindings(page);
  h.check(smallFindings.length === 0, `${tag}: conflict at 640×480 with a refusal: axe finds nothing serious`, smallFindings.join("; "));
  await page.setViewportSize(sizes[0]);

  h.check(violations.length === 0, `${tag}: no policy violation`, violations.join("; "));
  h.check(errors.length === 0, `${tag}: no script error`, errors.join("; "));
}
