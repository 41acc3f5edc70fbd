// Closing the window ends the launcher at once while a library folder's drive doesn't answer
// (bindfs over a folder, its daemon stopped): the default folder stopped before the start, a
// local one listed after it; and a trash sweep held in the drive part-way through. And a share
// whose daemon took the start's touch and waits on a drive below it that stopped, which keeps
// the closed launcher's process from ending: the next start opens its window at once. Skipped
// (77) where FUSE or bindfs is missing, failed there under CI. Each closes once a thread of the
// launcher waits in the stopped drive. The time each took is printed.
// Run inside virtual_session.sh:
//   node exit_drive_test.mjs PATH/TO/tovrin-launcher
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { checks } from "./driver.mjs";
import {
  closeAndMeasure,
  hasWindow,
  holds,
  stuckDrive,
  unavailable,
  until,
} from "./exit_checks.mjs";

const [launcher] = process.argv.slice(2);
const home = process.env.HOME;
const data = path.join(home, ".local/share/com.tovrin.launcher");
const { failures, expect, report } = checks();

// The launcher's settings with `libraryDir`, its account at a port where nothing answers.
function useLibrary(libraryDir, extra) {
  fs.mkdirSync(path.join(data, "downloads"), { recursive: true });
  fs.writeFileSync(
    path.join(data, "settings.json"),
    JSON.stringify({
      schemaVersion: 1,
      checkForUpdates: false,
      libraryDir,
      account: { apiUrl: "https://127.0.0.1:1/", issuer: "https://127.0.0.1:1/idp" },
    }),
  );
  fs.writeFileSync(path.join(data, "downloads/libraries.json"), JSON.stringify({ extra }));
}

let plain;
const launchers = [];
const drives = [];
async function driveOrSkip(name, at = path.join(home, name), options = {}) {
  const drive = await stuckDrive(path.join(home, `${name}-store`), at, options);
  drives.push(drive);
  if (drive.why) {
    drive.release?.();
    process.exit(unavailable("exit_drive_test", drive.why));
  }
  return drive;
}

try {
  // 1. The default library folder on a drive that stopped answering, a local one after it: the
  //    start waits on it within its bound, and the close does not wait at all.
  const drive = await driveOrSkip("share");
  const stuckFolder = path.join(home, "share", "games");
  const localFolder = path.join(home, "local-games");
  fs.mkdirSync(stuckFolder, { recursive: true });
  fs.mkdirSync(localFolder, { recursive: true });
  useLibrary(stuckFolder, [localFolder]);
  drive.stop();
  plain = spawn(launcher, [], { stdio: ["ignore", "inherit", "inherit"] });
  await until("the window", async () => hasWindow());
  await until("the start to wait in the stopped drive", async () => holds(plain.pid), 30_000);
  await closeAndMeasure("library that doesn't answer", plain.pid, 10_000, expect);
  if (plain.exitCode === null) plain.kill("SIGKILL");
  drive.release();

  // 2. A library folder whose trash, 30,000 files left by an earlier job, is swept at start, and
  //    whose drive stops answering part-way through the sweep.
  const held = await driveOrSkip("held");
  const trash = path.join(home, "held-store", "games", ".tovrin-trash-1");
  const folders = 300;
  for (let i = 0; i < folders; i++) {
    const folder = path.join(trash, `f${i}`);
    fs.mkdirSync(folder, { recursive: true });
    for (let j = 0; j < 100; j++) fs.writeFileSync(path.join(folder, `${j}`), "");
  }
  useLibrary(path.join(home, "held", "games"), []);
  plain = spawn(launcher, [], { stdio: ["ignore", "inherit", "inherit"] });
  const left = () => (fs.existsSync(trash) ? fs.readdirSync(trash).length : 0);
  await until("the sweep to begin", async () => left() < folders);
  held.stop();
  expect(left() > 0, "the sweep was held part-way", left());
  await until("the sweep to wait in the stopped drive", async () => holds(plain.pid), 30_000);
  await until("the window", async () => hasWindow());
  await closeAndMeasure("trash sweep held in a drive", plain.pid, 2_000, expect);
  held.release();
  await until("the closed launcher to end", async () => plain.exitCode !== null, 30_000);

  // 3. The default library folder on a share over a drive that stopped before the start: the
  //    share's daemon takes the start's touch and waits on the drive, so the kernel keeps the
  //    closed launcher's process (its thread, its files) until that drive answers. The next
  //    start must not wait for that process.
  await driveOrSkip("upper", path.join(home, "upper"), { eachOnAThread: true });
  const below = await driveOrSkip("below", path.join(home, "upper-store", "games"));
  useLibrary(path.join(home, "upper", "games"), []);
  below.stop();
  plain = spawn(launcher, [], { stdio: ["ignore", "inherit", "inherit"] });
  launchers.push(plain);
  await until("the window", async () => hasWindow());
  await until("the start to wait in the share", async () => holds(plain.pid), 30_000);
  await closeAndMeasure("start held by a share", plain.pid, 10_000, expect);
  const began = Date.now();
  plain = spawn(launcher, [], { stdio: ["ignore", "inherit", "inherit"] });
  launchers.push(plain);
  await until("the next start's window", async () => hasWindow(), 30_000);
  const took = Date.now() - began;
  console.log(`the next start showed its window ${took} ms after it began`);
  expect(took < 15_000, "the next start did not wait for the held process", took);
  await closeAndMeasure("the next start", plain.pid, 10_000, expect);
} catch (error) {
  failures.push(error.message);
} finally {
  for (const started of [...launchers, plain]) {
    if (started && started.exitCode === null) started.kill("SIGKILL");
  }
  // The drive below first: the share's daemon waits on it.
  for (const drive of drives.reverse()) drive.release?.();
}

report("exit drive test passed");
