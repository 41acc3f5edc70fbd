// The window probe's page: exercises the bridge from inside the real web view and hands one
// report to the probe plugin, which prints it.
const shell = window.tovrinShell;
const report = { violations: [], deepLinks: [] };
document.addEventListener("securitypolicyviolation", (e) => report.violations.push(e.violatedDirective));

function listen(event, fn) {
  const handler = shell.registerCallback((record) => fn(record.payload), false);
  return shell.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler });
}
const settle = async (promise) => {
  try {
    return { ok: await promise };
  } catch (failure) {
    return { failed: failure };
  }
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// The size of the i-th answer: from 8 bytes to 1 MiB, spread evenly on a log scale.
const answerSize = (i) => Math.round(8 * 2 ** (17 * ((i * 0.6180339887) % 1)));

// Late answers: rounds of calls answered 12 to 14.5 s after they were sent while the page
// sends nothing, so that the engine has let go of what it made for the calls (it does after
// 10 s of quiet, and an answer counts as use, so none may come sooner) before their answers come
// in; in every other round a few calls go out meanwhile and the engine makes anew what it let
// go. Calls sent just before a reload are answered to no page. The page reports what came back
// and that a call still answers after.
async function lateRound(round) {
  const calls = [];
  for (let i = 0; i < 24; i++) {
    const tag = `r${round}.${i}:`;
    const bytes = answerSize(round * 24 + i);
    const ms = 12000 + Math.round((i * 2500) / 23);
    calls.push(settle(shell.invoke("plugin:probe|answer_sized", { tag, bytes, ms })).then((answer) =>
      typeof answer.ok === "string" && answer.ok.length === bytes && answer.ok.startsWith(tag.slice(0, bytes))
    ));
  }
  if (round % 2 === 1) {
    await sleep(11500);
    for (let i = 0; i < 3; i++) await shell.invoke("plugin:settings|ping", {});
  }
  return (await Promise.all(calls)).filter((whole) => whole).length;
}
async function lateAnswers(load) {
  if (load === 1) {
    for (let i = 0; i < 2; i++) shell.invoke("plugin:probe|answer_after", { ms: 10500, text: "to the old page" });
    await shell.invoke("plugin:probe|say", { line: "RELOADING" });
    location.reload();
    return;
  }
  const answers = [];
  for (let round = 0; round < 4; round++) answers.push(await lateRound(round));
  const ping = await settle(shell.invoke("plugin:settings|ping", {}));
  await shell.invoke("plugin:probe|report", { report: { answers, ping } });
}

// Answers of every size, from a few bytes to 1 MiB: one after another, a hundred at once, some
// still out when the page reloads and some when the window closes. Each answer must reach the
// call that asked, whole.
const checked = { answered: 0, bytes: 0, wrong: [] };
async function sized(tag, bytes, ms) {
  const text = await shell.invoke("plugin:probe|answer_sized", { tag, bytes, ms });
  if (typeof text !== "string" || text.length !== bytes || !text.startsWith(tag.slice(0, bytes))) {
    if (checked.wrong.length < 5) checked.wrong.push({ tag, bytes, got: String(text).slice(0, 40), length: text?.length });
  } else {
    checked.answered++;
    checked.bytes += bytes;
  }
}
async function manyAnswers(load) {
  if (load === 1) {
    checked.memory = [await usage()];
    for (let i = 0; i < 1500; i++) await sized(`a${i}:`, i % 100 === 0 ? 1 << 20 : answerSize(i));
    for (let round = 0; round < 15; round++) {
      const calls = [];
      for (let i = 0; i < 100; i++) calls.push(sized(`b${round}.${i}:`, answerSize(round * 100 + i + 7), i % 10));
      await Promise.all(calls);
    }
    await shell.invoke("plugin:probe|say", { line: `LOADED 1 ${JSON.stringify(checked)}` });
    // Out when the page reloads: their answers must reach no later page.
    for (let i = 0; i < 100; i++) shell.invoke("plugin:probe|answer_sized", { tag: "old:", bytes: answerSize(i), ms: 50 + i });
    await sleep(60);
    location.reload();
    return;
  }
  const calls = [];
  for (let i = 0; i < 500; i++) calls.push(sized(`c${i}:`, answerSize(i + 3), i % 7));
  await Promise.all(calls);
  await shell.invoke("plugin:probe|say", { line: `LOADED 2 ${JSON.stringify(checked)}` });
  // Out when the window closes: the report ends the program meanwhile.
  for (let i = 0; i < 100; i++) shell.invoke("plugin:probe|answer_sized", { tag: "closing:", bytes: answerSize(i), ms: 100 + 5 * i });
  await sleep(50);
  checked.memory = [await usage()];
  await shell.invoke("plugin:probe|report", { report: checked });
}

// Memory: hundreds of answers and events of 1 MiB each, the launcher's resident memory read
// before and after each kind. Nothing the window was handed may stay once it is shown.
const usage = () => shell.invoke("plugin:probe|usage", {});
async function bigAnswers(count) {
  let whole = 0;
  for (let i = 0; i < count; i += 8) {
    const calls = [];
    for (let j = 0; j < 8; j++) {
      const tag = `m${i + j}:`;
      calls.push(shell.invoke("plugin:probe|answer_sized", { tag, bytes: 1 << 20 }).then((text) => text.length === 1 << 20 && text.startsWith(tag)));
    }
    whole += (await Promise.all(calls)).filter((ok) => ok).length;
  }
  return whole;
}
let sizedEvents = 0;
async function bigEvents(count) {
  const start = sizedEvents;
  for (let i = 0; i < count; i += 8) {
    await shell.invoke("plugin:probe|emit_sized", { bytes: 1 << 20, count: 8 });
    for (let tenths = 0; tenths < 300 && sizedEvents < start + i + 8; tenths++) await sleep(10);
  }
  return sizedEvents - start;
}
async function memory() {
  await listen("probe:sized", (text) => { if (text.length === 1 << 20) sizedEvents++; });
  await bigAnswers(32);
  await bigEvents(32);
  const before = await usage();
  const answers = await bigAnswers(160);
  const afterAnswers = await usage();
  const events = await bigEvents(160);
  const afterEvents = await usage();
  await shell.invoke("plugin:probe|report", { report: { answers, events, before, afterAnswers, afterEvents } });
}

// Order: rounds of 64 events of 1 MiB emitted while the window's loop is held, so that they
// all wait for it together and take several calls to reach the page. Each must arrive once, in
// the order it was emitted.
async function eventOrder() {
  let seen = [];
  await listen("probe:sized", (text) => seen.push(Number.parseInt(text, 10)));
  const rounds = [];
  for (let round = 0; round < 2; round++) {
    seen = [];
    await shell.invoke("plugin:probe|emit_sized", { bytes: 1 << 20, count: 64, held: true });
    for (let tenths = 0; tenths < 300 && seen.length < 64; tenths++) await sleep(100);
    rounds.push({ count: seen.length, inOrder: seen.every((n, i) => n === i), head: seen.slice(0, 12) });
  }
  await shell.invoke("plugin:probe|report", { report: { rounds } });
}

// Web process: on each load the page hears an event, answers a ping and leaves calls out for
// the test to kill its web process under; the test then waits for the next load. Before it says
// so, a load moves the window's clock on (which stands still otherwise), so that the next death
// comes that long after this reload: the second 10.1 s, just past the bound, the third 9.9 s.
const clockMoves = { 2: 10100, 3: 9900 };
async function webProcess(load) {
  let ticks = 0;
  await listen("probe:tick", () => ticks++);
  await shell.invoke("plugin:probe|emit_from_worker", {});
  for (let tenths = 0; tenths < 50 && ticks === 0; tenths++) await sleep(100);
  const ping = await settle(shell.invoke("plugin:settings|ping", {}));
  for (let i = 0; i < 20; i++) {
    shell.invoke("plugin:probe|answer_sized", { tag: `load${load}:`, bytes: answerSize(i), ms: 300 + 100 * i });
  }
  const moved = clockMoves[load] ?? 0;
  await shell.invoke("plugin:probe|move_clock", { ms: moved });
  await shell.invoke("plugin:probe|say", { line: `LOADED ${load} ${JSON.stringify({ ticks, ping, moved })}` });
}

// Bench: small calls one after another, then 64 at once, each timed with the processor time
// the launcher and WebKit's web process spent on them.
async function timed(run) {
  const from = await usage();
  const start = performance.now();
  const calls = await run();
  const ms = performance.now() - start;
  const to = await usage();
  return { msPerCall: ms / calls, launcherTicks: to.launcherTicks - from.launcherTicks, webTicks: to.webTicks - from.webTicks };
}
async function bench() {
  const ping = () => shell.invoke("plugin:settings|ping", {});
  for (let i = 0; i < 500; i++) await ping();
  const serial = await timed(async () => {
    for (let i = 0; i < 10000; i++) await ping();
    return 10000;
  });
  const parallel = await timed(async () => {
    for (let round = 0; round < 160; round++) await Promise.all(Array.from({ length: 64 }, ping));
    return 160 * 64;
  });
  await shell.invoke("plugin:probe|report", { report: { serial, parallel } });
}

// A navigation that becomes a download leaves the document in place: a call out meanwhile is
// still answered, and a listener registered before still hears.
async function download() {
  let tick = null;
  await listen("probe:tick", (payload) => { tick = payload; });
  let answer = null;
  const call = shell.invoke("plugin:probe|answer_after", { ms: 1500, text: "after the download" })
    .then((text) => { answer = text; }, (failed) => { answer = { failed }; });
  await sleep(200);
  location.href = "./download.bin";
  for (let tenths = 0; tenths < 100 && answer === null; tenths++) await sleep(100);
  await shell.invoke("plugin:probe|emit_from_worker", {});
  for (let tenths = 0; tenths < 50 && tick === null; tenths++) await sleep(100);
  await shell.invoke("plugin:probe|report", { report: { answer, tick, page: location.pathname } });
  await call;
}

(async () => {
  const scenario = await shell.invoke("plugin:probe|scenario", {});
  if (scenario.name === "late") return await lateAnswers(scenario.load);
  if (scenario.name === "answers") return await manyAnswers(scenario.load);
  if (scenario.name === "memory") return await memory();
  if (scenario.name === "bench") return await bench();
  if (scenario.name === "download") return await download();
  if (scenario.name === "order") return await eventOrder();
  if (scenario.name === "web-process") return await webProcess(scenario.load);
  report.ping = await settle(shell.invoke("plugin:settings|ping", {}));
  report.refused = await settle(shell.invoke("plugin:settings|get-settings", {}));
  report.downloadsArgs = await settle(shell.invoke("plugin:downloads|enqueue_install", {}));
  report.missingKey = await settle(shell.invoke("plugin:settings|open_external", {}));
  const style = document.createElement("style");
  style.textContent = "body { color: red; }";
  document.head.append(style);
  await listen("deep-link:open", (payload) => report.deepLinks.push(payload.url));
  const tick = new Promise((resolve) => listen("probe:tick", resolve));
  await shell.invoke("plugin:probe|emit_from_worker", {});
  report.tick = await tick;
  await shell.invoke("plugin:probe|ready", {});
  for (let i = 0; i < 300 && report.deepLinks.length < 2; i++) await sleep(100);
  await sleep(200);
  await shell.invoke("plugin:probe|report", { report });
})().catch((failure) => shell.invoke("plugin:probe|report", { report: { crashed: String(failure) } }));
