// Writes the C++ data of the built-in configuration from declarations.mjs: the resolved access
// list of `main` (identifiers in byte order), the policies (the release
// build embeds only the release one), the manifest names and the default window icon's pixels.
//   node gen_context.mjs OUTPUT_CPP [--release]
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";
import { pixels } from "../icons/make_icons.mjs";
import { capability, coreSets, manifests, ownPlugins, policies } from "./declarations.mjs";

const [output, flag] = process.argv.slice(2);
if (!output) {
  console.error("usage: gen_context.mjs OUTPUT_CPP [--release]");
  process.exit(2);
}
const release = flag === "--release";

// Resolution: each granted set expands to its commands, each filed as "plugin:NAME|COMMAND".
const identifiers = new Set();
for (const permission of capability.permissions) {
  const sets = permission === "core:default" ? Object.entries(coreSets) : [[permission, ownPlugins[permission.split(":")[0]]]];
  for (const [set, commands] of sets) {
    const plugin = set.startsWith("core:") ? set.split(":")[1] : set.split(":")[0];
    for (const command of commands) identifiers.add(`plugin:${plugin}|${command}`);
  }
}
const sorted = [...identifiers].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));

const text = (value) => JSON.stringify(value);
const directives = (policy) =>
  Object.keys(policy).sort().map((name) => `    {${text(name)}, ${text(policy[name])}},`).join("\n");
const icon = Array.from(pixels(32), (b) => `0x${b.toString(16).padStart(2, "0")}`);
const iconLines = [];
for (let at = 0; at < icon.length; at += 16) iconLines.push("    " + icon.slice(at, at + 16).join(", ") + ",");

const cpp = `// Made by desktop/app/context/gen_context.mjs from declarations.mjs; not edited by hand.
#include "app/context_data.h"

namespace tovrin_launcher_lib::context_data {

const std::vector<std::string_view> allowed_identifiers = {
${sorted.map((id) => `    ${text(id)},`).join("\n")}
};

const std::vector<Directive> release_policy = {
${directives(policies.release)}
};

const std::vector<Directive> development_policy = {
${release ? "" : directives(policies.development)}
};

const std::array<std::string_view, ${manifests.length}> manifest_names = {
${manifests.map((m) => `    ${text(m)},`).join("\n")}
};

const std::array<std::string_view, 1> capability_windows = {${text(capability.windows[0])}};

const std::array<unsigned char, ${icon.length}> window_icon_rgba = {
${iconLines.join("\n")}
};

}  // namespace tovrin_launcher_lib::context_data
`;
mkdirSync(dirname(output), { recursive: true });
writeFileSync(output, cpp);
