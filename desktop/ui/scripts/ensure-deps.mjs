// Installs the page's npm packages with `npm ci` only when package-lock.json changed since the
// last install, so builds and test runs reuse node_modules. A lock folder keeps two builds
// (say the dev and release presets) from installing at once; waiting for it is bounded.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const marker = join(root, "node_modules", ".tovrin-lock-sha256");
const lock = join(root, ".npm-install.lock");
const wanted = createHash("sha256").update(readFileSync(join(root, "package-lock.json"))).digest("hex");
const current = () => {
  try {
    return readFileSync(marker, "utf8").trim();
  } catch {
    return "";
  }
};

const sleep = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
function acquire() {
  const deadline = Date.now() + 10 * 60_000;
  for (;;) {
    try {
      mkdirSync(lock);
      return;
    } catch (error) {
      if (error.code !== "EEXIST") throw error;
      // A lock left by an install that died long ago is taken over.
      const age = Date.now() - (statSync(lock, { throwIfNoEntry: false })?.mtimeMs ?? Date.now());
      if (age > 15 * 60_000) rmSync(lock, { recursive: true, force: true });
      else if (Date.now() > deadline) throw new Error(`ensure-deps: ${lock} held for too long`);
      else sleep(500);
    }
  }
}

if (current() !== wanted) {
  acquire();
  try {
    if (current() !== wanted) {
      console.log("ensure-deps: npm ci (package-lock.json changed)");
      execFileSync("npm", ["ci", "--no-audit", "--no-fund"], { cwd: root, stdio: "inherit" });
      writeFileSync(marker, wanted + "\n");
    }
  } finally {
    rmSync(lock, { recursive: true, force: true });
  }
}
