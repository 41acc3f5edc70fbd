// Writes the files generated from the command declarations (desktop/app/include/app/contract.h),
// as tovrin-page-contract prints them: the plugins' command lists the access list is resolved
// from (plugins.gen.mjs) and the page's argument and answer types (contract.gen.ts).
//   node gen_contract.mjs TOOL          rewrites both files
//   node gen_contract.mjs TOOL --check  fails when a checked-in file differs
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const [tool, flag] = process.argv.slice(2);
if (!tool || (flag !== undefined && flag !== "--check")) {
  console.error("usage: gen_contract.mjs TOOL [--check]");
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "../../..");
const contract = JSON.parse(execFileSync(tool, { encoding: "utf8" }));

const made = "Made by desktop/app/context/gen_contract.mjs from the command declarations in\n" +
  "// desktop/app/include/app/contract.h; not edited by hand.";
const text = (value) => JSON.stringify(value);
const plugins = [...contract.plugins].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));

const lists = plugins.map((p) => `  ${p.name}: [${p.commands.map((c) => text(c.name)).join(", ")}],`);
const pluginsModule = `// ${made}
// Each plugin's commands: "ping" first, then in the order the plugin declares them.
export const pluginCommands = {
${lists.join("\n")}
};
`;

const entries = plugins.flatMap((p) =>
  p.commands.map((c) => [`plugin:${p.name}|${c.name}`, c]));
const typesModule = `// ${made}
// The argument object and the answer of every command the page may call, and the types they use.

${contract.types.join("\n\n")}

/** Every command the page may call, by identifier: its argument object and its answer. */
export interface Commands {
${entries.map(([id, c]) => `  ${text(id)}: { args: ${c.args}; result: ${c.result} };`).join("\n")}
}

export type CommandIdentifier = keyof Commands;

/** The identifiers of every command, in declaration order. */
export const commandIdentifiers: readonly CommandIdentifier[] = [
${entries.map(([id]) => `  ${text(id)},`).join("\n")}
];
`;

const outputs = [
  [join(here, "plugins.gen.mjs"), pluginsModule],
  [join(root, "desktop/ui/src/lib/contract.gen.ts"), typesModule],
];
let stale = false;
for (const [path, content] of outputs) {
  if (flag === "--check") {
    let current = "";
    try {
      current = readFileSync(path, "utf8");
    } catch {
      // missing counts as stale
    }
    if (current !== content) {
      console.error(`${relative(root, path)} is stale: rewrite it with ` +
        "`cmake --build --preset dev --target page_contract`");
      stale = true;
    }
  } else {
    writeFileSync(path, content);
  }
}
process.exit(stale ? 1 : 0);
