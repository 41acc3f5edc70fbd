// The Settings page when the core refuses every change (a settings file from a newer launcher,
// and offline mode that cannot be switched): after each refused change, clicked and chosen as
// a player would, every control shows the stored value again, and the page says once why
// changes can't be saved.
//   checkStoredControls(harness, theme) with the harness of browser-walk.mjs

export async function checkStoredControls(h, theme) {
  const { page, errors } = await h.openPage({ theme });
  await page.evaluate(() => {
    const core = window.__fakeCore;
    core.newerSettingsFile();
    core.script("plugin:account|set_offline_mode", () => {
      throw { code: "io", message: "io: disk full" };
    });
    location.hash = "#/settings";
  });
  await page.waitForSelector("text=Check now");
  await page.waitForFunction(() => document.querySelectorAll("main input:not([disabled])").length >= 5);
  let refused = 0;
  const refusedOnce = async (act) => {
    await act();
    refused += 1;
    await page.waitForFunction((n) => document.querySelectorAll('[role="alert"] button[aria-label^="Dismiss:"]').length >= n, refused);
  };
  await refusedOnce(() => page.getByLabel("Update channel").selectOption("beta"));
  await refusedOnce(() => page.getByLabel("Check for updates automatically").click());
  await refusedOnce(() => page.getByLabel(theme === "dark" ? "Light" : "Dark", { exact: true }).click());
  await refusedOnce(() => page.getByLabel("Keep running in the background when I close the window").click());
  await refusedOnce(() => page.getByLabel("Offline mode").click());
  await refusedOnce(() => page.getByLabel("Download speed limit").selectOption("10"));
  await page.waitForTimeout(50);
  const shown = await page.evaluate(() => {
    const byLabel = (text) => [...document.querySelectorAll("main label")].find((l) => l.textContent.trim() === text);
    const control = (text) => byLabel(text).control ?? byLabel(text).querySelector("input");
    return {
      channel: control("Update channel").value,
      autoCheck: control("Check for updates automatically").checked,
      theme: [...document.querySelectorAll('main input[type="radio"]')].filter((r) => r.checked).map((r) => r.value).join(),
      tray: control("Keep running in the background when I close the window").checked,
      offline: control("Offline mode").checked,
      speed: control("Download speed limit").value,
      notices: [...document.querySelectorAll("main .notice")].map((n) => n.textContent.trim().replace(/\s+/g, " ")),
    };
  });
  const stored = { channel: "stable", autoCheck: true, theme, tray: false, offline: false, speed: "unlimited" };
  const { notices, ...controls } = shown;
  h.check(
    JSON.stringify(controls) === JSON.stringify(stored),
    `${theme}: settings: every control shows the stored value after refused changes`,
    JSON.stringify(controls),
  );
  h.check(
    notices.length === 1 && notices[0].startsWith("Changes can't be saved:"),
    `${theme}: settings: the page says once why changes can't be saved`,
    JSON.stringify(notices),
  );
  await page.evaluate(() => document.querySelector("main").scrollTo(0, 0));
  await page.screenshot({ path: `${h.out}/${theme}-settings-refused.png` });
  h.check(errors.length === 0, `${theme}: settings: no script error`, errors.join("; "));
}
