// What the exit tests share: waiting for a state, telling that the launcher's process has
// ended, closing its window as its close button does, and a FUSE drive that stops answering.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export async function until(what, test, ms = 120_000) {
  for (const end = Date.now() + ms; Date.now() < end; ) {
    if (await test()) return;
    await sleep(50);
  }
  throw new Error(`waited for ${what}`);
}

// Gone, or its main thread ended: a thread held in a stopped FUSE drive's request may keep the
// process from being reaped until the drive answers again (the kernel's doing), but the
// launcher itself has ended.
export function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

// True when a thread of process `pid` waits in the kernel for a FUSE drive's answer (a stopped
// one's): how a test knows that the launcher is held in that drive.
export function holds(pid) {
  let tasks;
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return false;
  }
  return tasks.some((task) => {
    try {
      const where = fs.readFileSync(`/proc/${pid}/task/${task}/wchan`, "utf8").split("\n")[0];
      return where === "request_wait_answer" || where.startsWith("fuse_");
    } catch {
      return false;
    }
  });
}

export const hasWindow = () =>
  spawnSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" }).stdout.includes(
    '"Tovrin Launcher"',
  );

// Closes the window as its close button does and measures how long the process lives on from
// the moment the request was sent; `expect` (from driver.mjs's checks) takes the outcome.
export async function closeAndMeasure(what, pid, boundMs, expect) {
  const closed = spawnSync("python3", [path.join(here, "close_window.py"), "Tovrin Launcher"]);
  const begun = Date.now();
  expect(closed.status === 0, `${what}: the window was closed`, closed.stderr?.toString());
  while (!gone(pid) && Date.now() - begun < 60_000) await sleep(20);
  const took = Date.now() - begun;
  console.log(`${what}: the process was gone ${took} ms after the window closed`);
  expect(gone(pid) && took < boundMs, `${what}: gone within ${boundMs} ms`, took);
}

// A drive that stops answering: bindfs shows `store` at `at` until `stop` (SIGSTOP). Whatever
// happens, `release` resumes and lazily unmounts it, and the daemon dies with this process, so
// no stopped mount is left for the session's clean-up to hang on. None, with why, when FUSE or
// bindfs is missing. With `eachOnAThread` its daemon takes each call on a thread of its own, as
// a network share's client does: a call it can't answer (it waits on a drive below that
// stopped) is always taken, and the caller's process can't end until that drive answers.
export async function stuckDrive(store, at, { eachOnAThread = false } = {}) {
  if (!fs.existsSync("/dev/fuse")) return { why: "/dev/fuse is missing" };
  const bindfs = ["/usr/bin/bindfs", "/usr/local/bin/bindfs"].find((p) => fs.existsSync(p));
  if (!bindfs) return { why: "bindfs is not installed (scripts/setup installs it)" };
  fs.mkdirSync(store, { recursive: true });
  fs.mkdirSync(at, { recursive: true });
  const daemon = spawn(
    "setpriv",
    [
      "--pdeathsig",
      "KILL",
      bindfs,
      "-f",
      ...(eachOnAThread ? ["--multithreaded"] : []),
      "-o",
      "attr_timeout=0,entry_timeout=0,negative_timeout=0",
      store,
      at,
    ],
    { stdio: "ignore" },
  );
  const release = () => {
    if (daemon.exitCode !== null || daemon.signalCode !== null) return;
    daemon.kill("SIGCONT");
    spawnSync("umount", ["-l", at]);
    daemon.kill("SIGTERM");
  };
  process.on("exit", release);
  const mounted = () => fs.statSync(at).dev !== fs.statSync(path.dirname(at)).dev;
  await until("the bindfs mount", async () => mounted() || daemon.exitCode !== null, 10_000);
  if (!mounted()) return { why: "bindfs did not mount", release };
  return { stop: () => daemon.kill("SIGSTOP"), release };
}

// The exit status of a test whose fixture can't start here: skipped (77, which CTest takes for a
// skip), except where CI is set and not empty, where it fails so that a check cannot pass without
// running what it is meant to run.
export function unavailable(test, why) {
  if (process.env.CI) {
    console.error(`FAIL: ${test}: CI is set, so this test may not skip: ${why}`);
    return 1;
  }
  console.log(`${test}: skipped: ${why}`);
  return 77;
}
