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

// Late answers: calls answered about 30 s after they were sent, while the page sends nothing
// (so the engine may drop what it made for the calls meanwhile), some of them to a page that
// was reloaded since. The page reports what came back and that a call still answers after.
const lateMs = 30000;
async function lateAnswers(load) {
  if (load === 1) {
    for (let i = 0; i < 2; i++) shell.invoke("plugin:probe|answer_after", { ms: lateMs, text: "to the old page" });
    await shell.invoke("plugin:probe|say", { line: "RELOADING" });
    location.reload();
    return;
  }
  const calls = [
    { ms: lateMs + 500, text: "first" },
    { ms: lateMs + 500, text: "second" },
    { ms: lateMs + 3000, text: "third" },
  ];
  let answered = false;
  const answers = Promise.all(calls.map((c) => settle(shell.invoke("plugin:probe|answer_after", c))));
  answers.then(() => (answered = true));
  // Quiet long enough for the engine to let go of the calls' context (10 s), then busy again
  // while the answers arrive.
  await sleep(15000);
  while (!answered) {
    await shell.invoke("plugin:settings|ping", {});
    await sleep(200);
  }
  await shell.invoke("plugin:probe|say", { line: "ANSWERED" });
  const ping = await settle(shell.invoke("plugin:settings|ping", {}));
  await shell.invoke("plugin:probe|report", { report: { answers: await answers, ping } });
}

(async () => {
  const scenario = await shell.invoke("plugin:probe|scenario", {});
  if (scenario.name === "late") return await lateAnswers(scenario.load);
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
