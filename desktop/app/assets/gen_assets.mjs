// Makes the C++ asset table from the front-end build: every file Brotli-compressed into a byte
// array, and the policy's hash source of the script. Node built-ins only.
//   node gen_assets.mjs DIST_FOLDER OUTPUT_CPP [--nine] [--function=NAME]
// With --nine the build must hold exactly the nine files of the page and fails otherwise; the
// table is made by the function NAME (default embedded_assets).
import { createHash } from "node:crypto";
import { readdirSync, readFileSync, statSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [dist, output, ...flags] = process.argv.slice(2);
const nine = flags.includes("--nine");
const functionName = (flags.find((f) => f.startsWith("--function=")) ?? "--function=embedded_assets").slice(11);
if (!dist || !output || !/^[a-z_][a-z0-9_]*$/.test(functionName)) {
  console.error("usage: gen_assets.mjs DIST_FOLDER OUTPUT_CPP [--nine] [--function=NAME]");
  process.exit(2);
}

function walk(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const keys = walk(dist)
  .map((path) => ({ path, key: "/" + relative(dist, path).split(sep).join("/") }))
  .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));

if (nine) {
  const fixed = [
    "/fonts/OFL-Atkinson.txt",
    "/fonts/OFL-Bricolage.txt",
    "/fonts/OFL-JetBrainsMono.txt",
    "/fonts/atkinson-next.ttf",
    "/fonts/bricolage.ttf",
    "/fonts/jetbrains-mono.woff2",
    "/index.html",
  ];
  const names = keys.map((k) => k.key);
  const scripts = names.filter((k) => /^\/assets\/index-[A-Za-z0-9_-]{8}\.js$/.test(k));
  const styles = names.filter((k) => /^\/assets\/index-[A-Za-z0-9_-]{8}\.css$/.test(k));
  const others = names.filter((k) => !fixed.includes(k) && !scripts.includes(k) && !styles.includes(k));
  const missing = fixed.filter((k) => !names.includes(k));
  if (names.length !== 9 || scripts.length !== 1 || styles.length !== 1 || others.length || missing.length) {
    console.error(`the front-end build must hold exactly the nine page files; found: ${names.join(", ")}`);
    process.exit(1);
  }
}

const scriptsFound = keys.filter((k) => /^\/assets\/[^/]+\.js$/.test(k.key));
if (scriptsFound.length !== 1) {
  console.error(`expected one script under /assets, found ${scriptsFound.length}`);
  process.exit(1);
}
const scriptHash =
  "'sha256-" + createHash("sha256").update(readFileSync(scriptsFound[0].path)).digest("base64") + "'";

let arrays = "";
let entries = "";
keys.forEach(({ path, key }, i) => {
  const compressed = brotliCompressSync(readFileSync(path), {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11 },
  });
  const bytes = Array.from(compressed, (b) => "0x" + b.toString(16).padStart(2, "0"));
  const lines = [];
  for (let at = 0; at < bytes.length; at += 16) lines.push("    " + bytes.slice(at, at + 16).join(", ") + ",");
  arrays += `constexpr unsigned char file_${i}[] = {\n${lines.join("\n")}\n};\n`;
  entries += `        {${JSON.stringify(key)}, file_${i}},\n`;
});

const text = `// Made by desktop/app/assets/gen_assets.mjs from the front-end build; not edited by hand.
#include "shell/assets.h"

namespace tovrin_launcher_lib {
namespace {

${arrays}
}  // namespace

shell::AssetTable ${functionName}() {
    shell::AssetTable table;
    table.files = {
${entries}    };
    table.global_sources = {{shell::HashSource::Kind::script, ${JSON.stringify(scriptHash)}}};
    table.page_sources = {{"/index.html", {}}};
    return table;
}

}  // namespace tovrin_launcher_lib
`;
mkdirSync(dirname(output), { recursive: true });
writeFileSync(output, text);
