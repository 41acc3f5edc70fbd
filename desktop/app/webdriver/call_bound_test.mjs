// A page's oversize call costs the page, not the window: a 100 MB call is refused by the page's
// bridge with the frame's own text (its size counted in UTF-8 bytes, as the frame counts it),
// and a ping sent right after it answers within a second, since the window never had to take
// the call in. Run inside virtual_session.sh:
//   node call_bound_test.mjs PATH/TO/tovrin-launcher-webdriver PATH/TO/WebKitWebDriver
import { checks, openLauncher } from "./driver.mjs";

const [launcher, driverProgram] = process.argv.slice(2);
const { failures, expect, report } = checks();

let launched;
try {
  launched = await openLauncher(driverProgram, launcher);
  const { inPage } = launched;
  // Warm the channel first: the first call of a page may pay for starting things.
  const first = await inPage(`return await window.tovrinShell.invoke("plugin:settings|ping", {});`);
  expect(first?.area === "settings", "a ping before", first);

  const seen = await inPage(
    `const settle = (p) => p.then((ok) => ({ ok }), (failed) => ({ failed }));
     // 100 MiB of "é" (two bytes each in UTF-8, one unit in the page's strings) and ASCII.
     const url = "https://example.com/" + "é".repeat(25 * 1024 * 1024) + "a".repeat(50 * 1024 * 1024);
     const hugeCall = settle(window.tovrinShell.invoke("plugin:settings|open_external", { url }));
     const sent = performance.now();
     const ping = await settle(window.tovrinShell.invoke("plugin:settings|ping", {}));
     const pingMs = performance.now() - sent;
     const huge = await hugeCall;
     return {
       huge: huge.failed ?? huge.ok,
       pingMs,
       ping: ping.ok,
       urlBytes: 2 * 25 * 1024 * 1024 + 50 * 1024 * 1024 + "https://example.com/".length,
     };`,
    120_000,
  );
  if (seen?.thrown) throw new Error(`the page's script failed: ${seen.thrown}`);
  // The posted text is {"token":…,"identifier":…,"args":{"url":…}}.
  const match = /^command call is too large: (\d+) bytes, at most (\d+) are taken$/.exec(seen.huge);
  expect(match !== null, "the 100 MB call is refused with the frame's text", String(seen.huge).slice(0, 200));
  if (match) {
    expect(Number(match[2]) === 8 * 1024 * 1024, "the frame's bound", match[2]);
    // Everything but the URL is under 200 bytes: the count is in UTF-8 bytes, not units.
    const over = Number(match[1]) - seen.urlBytes;
    expect(over > 0 && over < 200, "the size counted in UTF-8 bytes", { counted: match[1], url: seen.urlBytes });
  }
  expect(seen.ping?.area === "settings", "the ping after answers", seen.ping);
  expect(seen.pingMs < 1000, "the ping after answers within a second", seen.pingMs);
  console.log(`ping ${Math.round(seen.pingMs)} ms after the refused call`);
} catch (error) {
  failures.push(error.message);
} finally {
  await launched?.close();
}

report("call bound test passed");
