// Puts the page's three fonts and their licence texts into public/fonts, from the npm packages
// of the variable-weight fonts: the two TrueType faces decompressed from their WOFF2 files with
// woff2_decompress, the monospace face kept as WOFF2.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const packages = join(root, "node_modules", "@fontsource-variable");
const out = join(root, "public", "fonts");
mkdirSync(out, { recursive: true });

function truetype(pkg, file, target) {
  const work = mkdtempSync(join(tmpdir(), "tovrin-fonts-"));
  try {
    const woff2 = join(work, "font.woff2");
    copyFileSync(join(packages, pkg, "files", file), woff2);
    execFileSync("woff2_decompress", [woff2], { stdio: "inherit" });
    copyFileSync(join(work, "font.ttf"), join(out, target));
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

truetype("bricolage-grotesque", "bricolage-grotesque-latin-wght-normal.woff2", "bricolage.ttf");
truetype("atkinson-hyperlegible-next", "atkinson-hyperlegible-next-latin-wght-normal.woff2", "atkinson-next.ttf");
copyFileSync(join(packages, "jetbrains-mono", "files", "jetbrains-mono-latin-wght-normal.woff2"), join(out, "jetbrains-mono.woff2"));
copyFileSync(join(packages, "bricolage-grotesque", "LICENSE"), join(out, "OFL-Bricolage.txt"));
copyFileSync(join(packages, "atkinson-hyperlegible-next", "LICENSE"), join(out, "OFL-Atkinson.txt"));
copyFileSync(join(packages, "jetbrains-mono", "LICENSE"), join(out, "OFL-JetBrainsMono.txt"));
