// Every error code the page compares (`errorCode(...) === "x"`, `.code === "x"`) is one the core
// can send: it is on the generated list docs/internals/error-codes.md.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

const here = new URL(".", import.meta.url).pathname;
const pagePath = process.env.TOVRIN_ERROR_CODES_PAGE ?? join(here, "../../docs/internals/error-codes.md");
const uiSrc = process.env.TOVRIN_UI_SRC ?? join(here, "../../desktop/ui/src");

const quoted = String.raw`["'\x60]([^"'\x60]*)["'\x60]`;
const comparisons = [
  new RegExp(String.raw`errorCode\([^()]*\)\s*[!=]==?\s*` + quoted, "g"),
  new RegExp(quoted + String.raw`\s*[!=]==?\s*errorCode\(`, "g"),
  new RegExp(String.raw`\.code\s*[!=]==?\s*` + quoted, "g"),
  new RegExp(quoted + String.raw`\s*[!=]==?\s*[\w$.?]*\.code\b`, "g"),
];

/** The codes a source text compares a failure's code with. */
function comparedCodes(text) {
  const codes = [];
  for (const pattern of comparisons) {
    for (const match of text.matchAll(pattern)) codes.push(match[1]);
  }
  return codes;
}

/** The codes of the list's table, as tests: a code with holes matches any words in them; a
 *  code that is a hole alone (a code passed on from elsewhere) is listed by its sources. */
function listedCodes(page) {
  const tests = [];
  for (const line of page.split("\n")) {
    const match = /^\| `([^`]+)` \|/.exec(line);
    if (!match) continue;
    const code = match[1];
    if (/^\{[^}]*\}$/.test(code)) continue;
    const source = code
      .split(/\{[^}]*\}/)
      .map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"))
      .join("[a-z0-9-]+");
    tests.push(new RegExp(`^${source}$`));
  }
  return tests;
}

function pageSources(dir) {
  const files = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) files.push(...pageSources(path));
    else if (/\.(ts|svelte)$/.test(entry.name) && !/\.test\.ts$/.test(entry.name)) files.push(path);
  }
  return files;
}

test("the scan finds each way the page compares a code", () => {
  const cases = [
    [`if (errorCode(failure) === "busy") open();`, ["busy"]],
    [`errorCode(error) !== 'sign-in-cancelled'`, ["sign-in-cancelled"]],
    [`{errorCode(error) === "offline-not-cached"\n ? a : errorCode(error) === "not-found" ? b : c}`,
      ["offline-not-cached", "not-found"]],
    [`store.libraryError?.code === "offline-not-cached"`, ["offline-not-cached"]],
    [`"save-conflict" === errorCode(failure)`, ["save-conflict"]],
    [`"io" !== failure.code`, ["io"]],
    [`this.libraryError = { code: errorCode(failure) ?? "error" };`, []],
    [`const code = "busy";`, []],
  ];
  for (const [text, codes] of cases) assert.deepEqual(comparedCodes(text), codes, text);
});

test("every code the page compares is on the list of error codes", () => {
  const listed = listedCodes(readFileSync(pagePath, "utf8"));
  assert.ok(listed.some((code) => code.test("not-found")), `${pagePath} lists no codes`);
  const unknown = [];
  let compared = 0;
  for (const file of pageSources(uiSrc)) {
    for (const code of comparedCodes(readFileSync(file, "utf8"))) {
      compared += 1;
      if (!listed.some((known) => known.test(code))) unknown.push(`${file}: "${code}"`);
    }
  }
  assert.ok(compared > 0, `no error-code comparisons found under ${uiSrc}`);
  assert.deepEqual(unknown, [], "codes the page compares that no error type sends");
});
