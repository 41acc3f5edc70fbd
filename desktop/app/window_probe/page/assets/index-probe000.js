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

(async () => {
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
