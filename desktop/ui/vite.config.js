// Builds the page into desktop/dist: the start page, one script, one stylesheet, and the fonts
// with their licence texts from public/ (made by scripts/fonts.mjs).
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig } from "vite";

export default defineConfig({
  base: "./",
  plugins: [svelte()],
  server: { host: "localhost", port: 1420, strictPort: true },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
});
