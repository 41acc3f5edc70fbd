// The fake core as the browser walk injects it before the page's own script: installs the fake
// `window.tovrinShell` with the scenario the walk chose, and exposes the core and the grid
// measure for the walk's checks.
import { columnCount } from "../lib/keys";
import type { Job, JobStatus } from "../lib/types";
import { FakeCore, sampleEntry, sampleInstalled } from "./fake-core";

interface Scenario {
  theme?: "system" | "light" | "dark";
  /** How many games the account owns (default: the seven named ones). */
  games?: number;
  /** Seeds an installed game and jobs in every queue state, for the game and downloads pages. */
  busy?: boolean;
}

declare global {
  interface Window {
    __tovrinScenario?: Scenario;
    __fakeCore?: FakeCore;
    __columnCount?: typeof columnCount;
  }
}

const scenario = window.__tovrinScenario ?? {};
const core = new FakeCore();
core.settings = { ...core.settings, theme: scenario.theme ?? "system" };
const names = ["Orbit Racer", "Tiny Farm", "Deep Space Run", "Lanternfall", "Moss & Stone", "Sky Ferry", "Quiet Harbour"];
// Beyond the named few (the benchmark asks for thousands), numbered test games.
const count = scenario.games ?? names.length;
core.library.data.items = [
  ...names.slice(0, count).map((title) => sampleEntry(title.toLowerCase().replace(/[^a-z]+/g, "-"), title)),
  ...Array.from({ length: Math.max(0, count - names.length) }, (_, i) =>
    sampleEntry(`test-game-${i + 1}`, `Test Game ${i + 1}`),
  ),
];
if (scenario.busy) {
  core.installed = [sampleInstalled("orbit-racer")];
  const job = (id: number, gameSlug: string, status: JobStatus, kind: Job["kind"] = "install"): Job => ({
    id,
    kind,
    gameSlug,
    library: "/home/you/Games",
    channel: "stable",
    platform: "linux-x64",
    status,
    buildId: "b2",
    error: status === "failed" ? { code: "network", message: "network: connection reset" } : null,
    report: null,
    progress:
      status === "running"
        ? { phase: "downloading", bytesDone: 420e6, bytesTotal: 1e9, bytesPerSecond: 12e6, etaSeconds: 48 }
        : null,
  });
  core.queue = [
    job(1, "deep-space-run", "done"),
    job(2, "tiny-farm", "running"),
    job(3, "lanternfall", "paused", "update"),
    job(4, "sky-ferry", "queued", "repair"),
    job(5, "quiet-harbour", "failed"),
  ];
}
core.install(window);
window.__fakeCore = core;
window.__columnCount = columnCount;
