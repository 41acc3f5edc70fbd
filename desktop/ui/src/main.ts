// The page's entry: a provisional "system" theme for the first paint, then App mounted into
// #app, then the theme kept in step with the settings. Nothing here waits for the core.
import { mount } from "svelte";
import App from "./App.svelte";
import { applyTheme, syncTheme } from "./lib/theme";
import "./styles.css";

const provisional = applyTheme("system");
const target = document.getElementById("app");
if (target) mount(App, { target });
syncTheme(provisional).catch(() => undefined);
