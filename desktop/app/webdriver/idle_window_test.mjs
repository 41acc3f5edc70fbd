// The window left alone: the launcher exports no C++ code (the system's WebKit would otherwise
// call the program's own, in the dev build instrumented, copies of inline standard-library code
// through symbol interposition), keeps its window open with the page idle for a minute, and
// then still answers a command from the page.
// Run inside virtual_session.sh:
//   node idle_window_test.mjs PATH/TO/tovrin-launcher PATH/TO/tovrin-launcher-webdriver
//                             PATH/TO/WebKitWebDriver [SECONDS]
import { spawnSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";

import { checks, openLauncher } from "./driver.mjs";

const [launcher, automated, driverProgram, seconds = "60"] = process.argv.slice(2);
const { failures, expect, report } = checks();

// The program's dynamic symbols: no C++ code at all (the standard library's, a library's
// inline templates or ours) except the allocation operators that a sanitizer runtime replaces;
// a sanitized program still exports malloc, so the system's libraries allocate through it.
for (const program of [launcher, automated]) {
  const listed = spawnSync("nm", ["-D", "--defined-only", program], {
    encoding: "utf8",
    maxBuffer: 256 << 20,
  });
  expect(listed.status === 0, "nm", listed.stderr);
  const names = listed.stdout.split("\n").map((line) => line.split(" ").pop());
  const code = names.filter((name) => name.startsWith("_Z") && !/^_Z(nw|na|dl|da)/.test(name));
  expect(code.length === 0, `${program} exports C++ code`, code.slice(0, 5));
  if (names.some((name) => name.startsWith("__asan_"))) {
    expect(names.includes("malloc"), `${program} does not export the sanitizer's malloc`, null);
  }
}

let launched;
try {
  launched = await openLauncher(driverProgram, automated);
  const { inPage } = launched;
  const shown = await inPage(`
    for (let i = 0; i < 600; i++) {
      if (document.querySelector("h1")) return document.querySelector("h1").textContent;
      await new Promise((r) => setTimeout(r, 100));
    }
    return null;`);
  expect(typeof shown === "string", "the page rendered a screen", shown);

  await sleep(Number(seconds) * 1000);

  const ping = await inPage(`return await window.tovrinShell.invoke("plugin:settings|ping", {});`);
  expect(
    JSON.stringify(ping) === '{"area":"settings","version":"0.1.0"}',
    "ping after the idle minute",
    ping,
  );
} catch (error) {
  failures.push(error.message);
} finally {
  await launched?.close();
}

report("idle window test passed");
