// Closing the window ends the launcher at once while a library folder's drive doesn't answer
// (bindfs over a folder, its daemon stopped): the default folder stopped before the start, a
// local one listed after it; and a trash sweep held in the drive part-way through. Skipped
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
const drives = [];
async function driveOrSkip(name) {
  const drive = await stuckDrive(path.join(home, `${name}-store`), path.join(home, name));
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
} catch (error) {
  failures.push(error.message);
} finally {
  if (plain && plain.exitCode === null) plain.kill("SIGKILL");
  for (const drive of drives) drive.release?.();
}

report("exit drive test passed");
