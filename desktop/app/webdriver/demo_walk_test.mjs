// A player's way through the real window against the reference server's demo, by clicks and
// against the real core: sign in (the player's browser is a stand-in registered as the
// desktop's https handler, follow_link.mjs), see the library with its pictures, claim a game on
// its store page, install it from its game page, watch Downloads reach done, play it, stop it
// through its dialog, turn its cloud saves off and on again in Launch options, uninstall it and
// check for a launcher update in Settings, checking what each screen says on the way (the Cloud
// saves card before the first play, after it, and as each Save of the dialog leaves it).
// The window fetches the server's pictures itself: it accepts that server's own certificate
// from 127.0.0.1 and no other one (a second server on the same address with a certificate of
// its own is refused before any request reaches it).
// Run inside virtual_session.sh:
//   node demo_walk_test.mjs PATH/TO/tovrin-launcher-webdriver PATH/TO/WebKitWebDriver KEY_DIR
import fs from "node:fs";
import https from "node:https";
import path from "node:path";

import { checks, openLauncher, prepareDesktop, startDemoServer, startServer } from "./driver.mjs";

const [launcher, driverProgram, keyDir] = process.argv.slice(2);
const home = process.env.HOME;
const { failures, expect, report } = checks();
const game = { slug: "pocket-orbit", title: "Pocket Orbit" };
const granted = "Quiet Harbor";

// The server's counters, asked over its own CA.
function stats({ baseUrl, caFile }) {
  return new Promise((resolve, reject) => {
    https
      .get(`${baseUrl}/__control/stats`, { ca: fs.readFileSync(caFile) }, (answer) => {
        let body = "";
        answer.on("data", (part) => (body += part));
        answer.on("end", () => resolve(JSON.parse(body)));
      })
      .on("error", reject);
  });
}

// Page expressions.
const mainText = `(document.querySelector("main")?.innerText ?? "")`;
const heading = (text) => `document.querySelector("h1")?.textContent.trim() === ${JSON.stringify(text)}`;
const includesAll = (text, texts) => texts.map((t) => `${text}.includes(${JSON.stringify(t)})`).join(" && ");
const shows = (...texts) => includesAll(mainText, texts);
const dialogSays = (...texts) =>
  includesAll(`(document.querySelector('[role="dialog"]')?.innerText ?? "")`, texts);
// The play bar's main button reads `text`.
const playBar = (text) =>
  `[...document.querySelectorAll('section[aria-label="Play"] button')].some((b) => b.textContent.trim() === ${JSON.stringify(text)})`;
const button = (text, within = "") =>
  `${within}//button[normalize-space()=${JSON.stringify(text)}]`;
const dialog = `//*[@role="dialog"]`;
// The text of the game page's Cloud saves card.
const savesCard = `([...document.querySelectorAll("main h2")].find((h) => h.textContent.trim() === "Cloud saves")
  ?.parentElement?.innerText.replace(/\\s+/g, " ") ?? "")`;
const off = "Off for this game on this computer. Turn them on in Launch options.";
const navLink = (text) => `//nav[@aria-label="Main"]//a[normalize-space()=${JSON.stringify(text)}]`;
// Every picture of the screen (after `count` of them showed), as {src, width}, once all are
// loaded or failed.
const pictures = (count) => `(() => {
  const images = [...document.querySelectorAll("main img")];
  if (images.length < ${count} || images.some((i) => !i.complete)) return null;
  return images.map((i) => ({ src: i.src, width: i.naturalWidth }));
})()`;

let served;
let stranger;
let launched;
try {
  served = await startDemoServer(keyDir);
  // The same address, another certificate: the window must refuse it.
  const strangerData = path.join(home, "stranger");
  fs.mkdirSync(path.join(strangerData, "media"), { recursive: true });
  fs.copyFileSync(
    path.join(served.dataDir, "media/quiet-harbor-capsule.png"),
    path.join(strangerData, "media/picture.png"),
  );
  stranger = await startServer(keyDir, "stranger");
  prepareDesktop(served);
  const gamesDir = path.join(home, ".local/share/Tovrin Games");

  launched = await openLauncher(driverProgram, launcher);
  const { click, until, inPage } = launched;
  // A click that should open a dialog. The page may redraw the button between the check that it
  // is enabled and the click (the screen refreshes after a game stops), and such a click opens
  // nothing: it is tried again a few times.
  const openDialog = async (path, what, test) => {
    for (let attempt = 1; ; attempt += 1) {
      await click(path);
      try {
        return await until(what, test, 15_000);
      } catch (error) {
        if (attempt === 3) throw error;
      }
    }
  };

  // Signed out, the library offers the sign-in.
  await until("the library's sign-in", `${heading("Library")} && ${shows("Sign in with Tovrin ID")}`);
  await click(button("Sign in with Tovrin ID"));
  // The stand-in browser agrees at once: the library shows the granted game with its picture.
  await until("the signed-in library", `${heading("Library")} && ${shows(granted)}`);
  const library = await until("the library's pictures", pictures(1));
  expect(
    library.length === 1 && library[0].width > 0 && library[0].src.startsWith(served.baseUrl),
    "the library's picture comes from the server",
    library,
  );
  // A server on the same address with a certificate of its own gets no request.
  const refused = await inPage(`
    const image = new Image();
    const outcome = new Promise((resolve) => {
      image.onload = () => resolve("loaded");
      image.onerror = () => resolve("failed");
    });
    image.src = ${JSON.stringify(`${stranger.baseUrl}/media/picture.png`)};
    return await outcome;`);
  const strangerStats = await stats(stranger);
  expect(refused === "failed", "a picture from another certificate", refused);
  expect(
    strangerStats.connections >= 1 && strangerStats.requests["GET /media/{name}"] === undefined,
    "the other server got a connection but no request",
    strangerStats,
  );

  // The store lists the demo games with their pictures; the granted one is in the library.
  await click(navLink("Store"));
  await until("the store", `${heading("Store")} && ${shows(game.title, granted, "In your library")}`);
  const store = await until("the store's pictures", pictures(3));
  expect(
    store.length === 3 && store.every((p) => p.width > 0 && p.src.startsWith(served.baseUrl)),
    "the store's pictures",
    store,
  );

  // The game's store page: free, and claimed with one click.
  await click(`//main//a[.//h2[normalize-space()=${JSON.stringify(game.title)}]]`);
  await until("the store game page", `${heading(game.title)} && ${shows("Free", "About this game")}`);
  await click(button("Claim free game"));
  await until(
    "the claim",
    `${shows("In your library", "Open in your library")} &&
     document.body.innerText.includes(${JSON.stringify(`${game.title} is in your library.`)})`,
  );

  // Its library page: not installed, one Install button.
  await click(`//main//a[normalize-space()="Open in your library"]`);
  await until("the library game page", `${heading(game.title)} && ${shows("Not installed on this computer.")}`);
  await click(button("Install", `//section[@aria-label="Play"]`));

  // Downloads: the install reaches done.
  await click(navLink("Downloads"));
  await until("the Downloads screen", heading("Downloads"));
  const done = await until(
    "the install done",
    `[...document.querySelectorAll("main li")].map((li) => li.innerText.replace(/\\s+/g, " "))
       .find((row) => row.includes(${JSON.stringify(game.title)}) && row.includes("Install") && row.includes("Done"))`,
    300_000,
  );
  expect(!/Failed|Cancelled/.test(done), "the finished row", done);
  expect(fs.existsSync(path.join(gamesDir, game.slug)), "the game's folder", gamesDir);

  // Back on its page: installed, played, running.
  await click(`//main//li//a[normalize-space()=${JSON.stringify(game.title)}]`);
  await until("the installed game page", `${heading(game.title)} && ${shows("Version", "1.0.0 (stable)")}`);
  // Not played here yet, its cloud saves are on: the card says when they sync, and sends no one
  // to turn them off.
  const fresh = await until("the new game's cloud saves", `!${savesCard}.includes("Checking") && ${savesCard}`);
  expect(
    !fresh.includes(off) &&
      fresh.includes(`Not synced yet. Saves sync when you first play ${game.title} on this computer.`),
    "a new game's cloud saves card",
    fresh,
  );
  await click(button("Play", `//section[@aria-label="Play"]`));
  await until("the running game", shows("Stop game", "Started"), 120_000);

  // Stop game asks first, then stops it.
  await openDialog(
    button("Stop game", `//section[@aria-label="Play"]`),
    "the stop dialog",
    dialogSays(`Stop ${game.title}?`, "Anything not saved in the game is lost."),
  );
  await click(button("Stop game", dialog));
  await until(
    "the stopped game",
    `!document.querySelector('[role="dialog"]') && !${shows("Stop game")} && ${playBar("Play")}`,
    120_000,
  );
  await until("the saves synced after the game", `${savesCard}.includes("Synced")`);

  // "Don't sync" ticked in Launch options: the card says Off as soon as the dialog saves; and
  // doing what it says there turns the saves back on.
  const launchOptions = async (ticked) => {
    await openDialog(
      button("Launch options", `//section[@aria-label="Play"]`),
      "the launch options dialog",
      dialogSays(`Launch options for ${game.title}`, "Don't sync cloud saves for this game on this computer"),
    );
    const box = `${dialog}//input[@type="checkbox"]`;
    expect(
      (await inPage(`return document.querySelector('[role="dialog"] input[type="checkbox"]').checked;`)) === !ticked,
      `the Don't sync box before it is ${ticked ? "ticked" : "unticked"}`,
      !ticked,
    );
    await click(box);
    await click(button("Save", dialog));
    await until("the saved launch options", `!document.querySelector('[role="dialog"]')`);
    try {
      return await until("the cloud saves card after Save", `${savesCard}.includes(${JSON.stringify(off)}) === ${ticked} && ${savesCard}`, 10_000);
    } catch (error) {
      failures.push(error.message);
      return inPage(`return ${savesCard};`);
    }
  };
  const skipped = await launchOptions(true);
  expect(skipped.includes(off) && !skipped.includes("Synced"), "a synced game with Don't sync ticked", skipped);
  const resumed = await launchOptions(false);
  expect(!resumed.includes(off) && resumed.includes("Synced"), "the synced game with Don't sync unticked", resumed);

  // Uninstall asks first, then removes the files; the game stays in the library.
  await openDialog(
    button("Uninstall"),
    "the uninstall dialog",
    dialogSays(`Uninstall ${game.title}?`, "of game files from this computer"),
  );
  await click(button("Uninstall", dialog));
  await until(
    "the uninstalled game",
    `${heading(game.title)} && ${shows("Not installed on this computer.")} && ${playBar("Install")}`,
    300_000,
  );
  expect(!fs.existsSync(path.join(gamesDir, game.slug)), "the game's folder is gone", gamesDir);

  // The launcher's own update check asks the same server, which has no newer launcher.
  await click(navLink("Settings"));
  await click(button("Check now"));
  await until("the update check", shows("You have the latest version."));
} catch (error) {
  failures.push(error.message);
} finally {
  await launched?.close();
  served?.server.kill("SIGTERM");
  stranger?.server.kill("SIGTERM");
}

report("demo walk passed");
