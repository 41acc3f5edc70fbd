// Serving the built page as the launcher's window would: the files of a dist folder over
// loopback HTTP with the release policy header on the start page (the declared directives plus
// the script's hash source), and the fake core bundled as one script to inject before the page.
import { createHash } from "node:crypto";
import { createServer } from "node:http";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { policies } from "../../app/context/declarations.mjs";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const types = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".ttf": "font/ttf",
  ".woff2": "font/woff2",
  ".txt": "text/plain",
};

export function releasePolicy(dist) {
  const script = readdirSync(join(dist, "assets")).find((name) => name.endsWith(".js"));
  const digest = createHash("sha256").update(readFileSync(join(dist, "assets", script))).digest("base64");
  const directives = { ...policies.release, "script-src": `${policies.release["script-src"]} 'sha256-${digest}'` };
  return Object.entries(directives)
    .map(([name, value]) => `${name} ${value}`)
    .join("; ");
}

/** Serves `dist` on 127.0.0.1; resolves with { origin, close }. */
export async function serveDist(folder) {
  const dist = resolve(folder);
  const policy = releasePolicy(dist);
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://x").pathname;
    const file = normalize(join(dist, path === "/" ? "index.html" : path));
    if (!file.startsWith(dist + sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      response.writeHead(404).end();
      return;
    }
    const headers = { "content-type": types[extname(file)] ?? "application/octet-stream" };
    if (extname(file) === ".html") headers["content-security-policy"] = policy;
    response.writeHead(200, headers).end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

/** The fake core (src/testing/browser-fake.ts) as one script for an init script to run. */
export async function fakeCoreScript() {
  const result = await build({
    entryPoints: [join(ui, "src/testing/browser-fake.ts")],
    bundle: true,
    format: "iife",
    write: false,
  });
  return result.outputFiles[0].text;
}

export const chromiumPath = process.env.TOVRIN_CHROMIUM ?? "/usr/bin/chromium";
