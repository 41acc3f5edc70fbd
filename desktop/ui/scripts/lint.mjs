// The page's safety lint: no markup from data and no inline styles. Fails on `{@html}`, on a
// static `style` attribute (the release policy refuses inline styles; dynamic widths use
// `style:` directives, which go through the CSSOM), and on HTML-writing DOM calls in scripts.
//   node scripts/lint.mjs [FILES...]   (default: every .svelte and .ts file under src/)
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { parse } from "svelte/compiler";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const htmlWriters = /\.(innerHTML|outerHTML)\s*=|\binsertAdjacentHTML\s*\(|\bdocument\.write(ln)?\s*\(|\bcreateContextualFragment\s*\(/;

function walk(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

/** Problems in one file, as "path:line: text". */
export function lintFile(path, source = readFileSync(path, "utf8")) {
  const problems = [];
  const at = (offset) => source.slice(0, offset).split("\n").length;
  const report = (offset, text) => problems.push(`${relative(root, path)}:${at(offset)}: ${text}`);
  const scripts = [];
  if (path.endsWith(".svelte")) {
    const ast = parse(source, { modern: true });
    const visit = (node) => {
      if (!node || typeof node !== "object") return;
      if (Array.isArray(node)) return node.forEach(visit);
      if (node.type === "HtmlTag") report(node.start, "{@html} turns text into markup");
      if (node.type === "Attribute" && node.name.toLowerCase() === "style") {
        report(node.start, "inline style attribute (use a class or a style: directive)");
      }
      for (const [key, value] of Object.entries(node)) if (key !== "parent") visit(value);
    };
    visit(ast.fragment);
    for (const script of [ast.instance, ast.module]) if (script) scripts.push([script.start, source.slice(script.start, script.end)]);
  } else {
    scripts.push([0, source]);
  }
  for (const [offset, text] of scripts) {
    const found = htmlWriters.exec(text);
    if (found) report(offset + found.index, `HTML-writing DOM call: ${found[0]}`);
  }
  return problems;
}

export function lintTree(folder = join(root, "src")) {
  return walk(folder)
    .filter((p) => /\.(svelte|ts)$/.test(p) && !/\.test\.ts$/.test(p))
    .flatMap((p) => lintFile(p));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const files = process.argv.slice(2);
  const problems = files.length ? files.flatMap((f) => lintFile(f)) : lintTree();
  for (const p of problems) console.error(p);
  if (problems.length) process.exit(1);
  console.log("lint: clean");
}
