// Builds the page into desktop/dist: the start page, one script, one stylesheet, and the fonts
// with their licence texts from public/ (made by scripts/fonts.mjs). Also the Vitest setup of
// the unit and component tests (happy-dom, a pinned time zone, one worker without isolation).
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig } from "vite";

// The launcher's website (the account privacy page lives there); set by the build like the
// core's other built-in addresses.
const website = process.env.TOVRIN_WEBSITE_URL ?? "https://tovrin.com";
if (!/^https:\/\/[^/]+$/.test(website)) throw new Error(`TOVRIN_WEBSITE_URL must be https://host, got ${website}`);

export default defineConfig(({ mode }) => ({
  base: "./",
  plugins: [svelte()],
  define: { __TOVRIN_WEBSITE__: JSON.stringify(website) },
  resolve: mode === "test" ? { conditions: ["browser"] } : {},
  server: { host: "localhost", port: 1420, strictPort: true },
  build: {
    outDir: process.env.TOVRIN_UI_OUT ?? "../dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: {
      output: { inlineDynamicImports: true, assetFileNames: "assets/index-[hash][extname]" },
    },
  },
  test: {
    // One worker process runs every file in one environment: setting up happy-dom and importing
    // Svelte once instead of once per file is most of the run's time. Processes, not threads,
    // so TZ below takes effect; the tests reset the shared page state themselves (freshPage).
    pool: "forks",
    isolate: false,
    maxWorkers: 1,
    environment: "happy-dom",
    include: ["src/**/*.test.ts"],
    setupFiles: ["src/testing/setup.ts"],
    env: { TZ: "Asia/Kolkata" },
  },
}));
