// A session that lapses while the window is open: the player signs in and opens a game of the
// library, the reference server's identity provider revokes every token, and the player starts
// the game's install. The download is the first to find the session dead (its refresh is
// refused); it fails as not signed in, and the page shows the signed-out state with its sign-in
// control within seconds of that failure, on the game page and in Settings.
// Run inside virtual_session.sh:
//   node lapsed_session_test.mjs PATH/TO/tovrin-launcher-webdriver PATH/TO/WebKitWebDriver KEY_DIR
import fs from "node:fs";
import https from "node:https";

import { checks, openLauncher, prepareDesktop, startDemoServer } from "./driver.mjs";

const [launcher, driverProgram, keyDir] = process.argv.slice(2);
const { failures, expect, report } = checks();
const game = { slug: "quiet-harbor", title: "Quiet Harbor" };  // granted to the test account
// How long after the download's failure the page may still say signed in.
const boundMs = 5_000;

// A request to the server's control endpoint over its own CA; gives the answer's JSON.
function control({ baseUrl, caFile }, route, body) {
  return new Promise((resolve, reject) => {
    const request = https.request(
      `${baseUrl}/__control/${route}`,
      { method: "POST", ca: fs.readFileSync(caFile), headers: { "content-type": "application/json" } },
      (answer) => {
        let text = "";
        answer.on("data", (part) => (text += part));
        answer.on("end", () =>
          answer.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${route}: ${text}`)),
        );
      },
    );
    request.on("error", reject);
    request.end(JSON.stringify(body));
  });
}

const mainText = `(document.querySelector("main")?.innerText ?? "")`;
const heading = (text) => `document.querySelector("h1")?.textContent.trim() === ${JSON.stringify(text)}`;
const signInControl = `[...document.querySelectorAll("main button")].some((b) => b.textContent.trim() === "Sign in with Tovrin ID")`;
const button = (text, within = "") => `${within}//button[normalize-space()=${JSON.stringify(text)}]`;
const navLink = (text) => `//nav[@aria-label="Main"]//a[normalize-space()=${JSON.stringify(text)}]`;

let served;
let launched;
try {
  served = await startDemoServer(keyDir);
  prepareDesktop(served);
  launched = await openLauncher(driverProgram, launcher);
  const { click, until, inPage } = launched;

  // Signed in through the stand-in browser; the game's library page offers its install.
  await until("the library's sign-in", `${heading("Library")} && ${signInControl}`);
  await click(button("Sign in with Tovrin ID"));
  await until("the signed-in library", `${heading("Library")} && ${mainText}.includes(${JSON.stringify(game.title)})`);
  await click(`//main//a[.//*[normalize-space()=${JSON.stringify(game.title)}] or normalize-space()=${JSON.stringify(game.title)}]`);
  await until(
    "the game's library page",
    `${heading(game.title)} && ${mainText}.includes("Not installed on this computer.") && !${signInControl}`,
  );

  // The server ends the session: the access token and the refresh token are both revoked.
  await control(served, "idp", { revokeAll: true });

  // The install is what finds it. The page notes when the job failed and when it first showed
  // the sign-in control again.
  await click(button("Install", `//section[@aria-label="Play"]`));
  const seen = await inPage(
    `const seen = { failedAt: null, shownAt: null, error: null };
     for (const end = Date.now() + 120000; Date.now() < end; ) {
       if (seen.shownAt === null && ${signInControl}) seen.shownAt = Date.now();
       if (seen.failedAt === null) {
         const queue = await window.tovrinShell.invoke("plugin:downloads|queue", {});
         const job = queue.find((j) => j.gameSlug === ${JSON.stringify(game.slug)} && j.status === "failed");
         if (job) {
           seen.failedAt = Date.now();
           seen.error = job.error;
         }
       }
       if (seen.failedAt !== null && (seen.shownAt !== null || Date.now() - seen.failedAt > ${boundMs} + 5000)) break;
       await new Promise((r) => setTimeout(r, 50));
     }
     seen.text = ${mainText};
     return seen;`,
    180_000,
  );
  expect(seen.failedAt !== null, "the install failed", seen);
  expect(seen.error?.code === "not-signed-in", "the install's failure", seen.error);
  expect(
    seen.shownAt !== null && seen.shownAt - seen.failedAt <= boundMs,
    `the sign-in control within ${boundMs} ms of the failure`,
    seen.shownAt === null ? seen.text : { afterMs: seen.shownAt - seen.failedAt },
  );
  console.log(
    seen.shownAt === null
      ? "the page never showed the sign-in control"
      : `the sign-in control showed ${seen.shownAt - seen.failedAt} ms after the failure`,
  );

  // Settings says so too: signed out, with its sign-in control.
  await click(navLink("Settings"));
  await until(
    "signed out in Settings",
    `${heading("Settings")} && ${signInControl} && !${mainText}.includes("Signed in with Tovrin ID")`,
    10_000,
  );
} catch (error) {
  failures.push(error.message);
} finally {
  await launched?.close();
  served?.server.kill("SIGTERM");
}

report("lapsed session test passed");
