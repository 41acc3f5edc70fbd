// The fake core as the browser walk injects it before the page's own script: installs the fake
// `window.tovrinShell` with the scenario the walk chose, and exposes the core and the grid
// measure for the walk's checks.
import { columnCount } from "../lib/keys";
import { FakeCore, sampleEntry } from "./fake-core";

interface Scenario {
  theme?: "system" | "light" | "dark";
  games?: number;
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
core.library.data.items = names.slice(0, scenario.games ?? names.length).map((title) =>
  sampleEntry(title.toLowerCase().replace(/[^a-z]+/g, "-"), title),
);
core.install(window);
window.__fakeCore = core;
window.__columnCount = columnCount;
