import { describe, expect, it } from "vitest";
import { headingElementLevel, parseMarkdown } from "./markdown";

const text = (t: string) => ({ type: "text", text: t });
const para = (...children: unknown[]) => ({ type: "paragraph", children });

describe("Markdown blocks", () => {
  it.each([
    ["seven hash signs", "####### word", [para(text("####### word"))]],
    ["a hash touching its word", "#word", [para(text("#word"))]],
    ["closing hashes", "## Title ##", [{ type: "heading", level: 2, children: [text("Title")] }]],
    ["closing hashes touching the word", "# Title##", [{ type: "heading", level: 1, children: [text("Title")] }]],
    [
      "an indented continuation",
      "- one\n  more",
      [{ type: "list", ordered: false, items: [[text("one more")]] }],
    ],
    [
      "an unindented line after a list",
      "- one\nnext",
      [{ type: "list", ordered: false, items: [[text("one")]] }, para(text("next"))],
    ],
    [
      "a numbered item after bullets",
      "- a\n- b\n3. c",
      [
        { type: "list", ordered: false, items: [[text("a")], [text("b")]] },
        { type: "list", ordered: true, items: [[text("c")]] },
      ],
    ],
    [
      "a bullet after paragraph text",
      "para\n* item",
      [para(text("para")), { type: "list", ordered: false, items: [[text("item")]] }],
    ],
    [
      "lists that never nest",
      "- a\n    - b",
      [{ type: "list", ordered: false, items: [[text("a")], [text("b")]] }],
    ],
    ["an unclosed fence", "```js\n*not em*\n[x](https://a.b)", [{ type: "code", text: "*not em*\n[x](https://a.b)" }]],
    ["a closed fence", "```\ncode\n```\nafter", [{ type: "code", text: "code" }, para(text("after"))]],
    ["CR line ends", "a\r\nb\rc", [para(text("a b c"))]],
    ["paragraph lines joined", "one\n  two  \n\nthree", [para(text("one two")), para(text("three"))]],
    ["nothing", "", []],
  ])("%s", (_name, source, blocks) => expect(parseMarkdown(source)).toEqual(blocks));

  it("treats an absent source as empty", () => expect(parseMarkdown(undefined)).toEqual([]));
});

describe("Markdown inline", () => {
  const inline = (source: string) => (parseMarkdown(source)[0] as { children: unknown[] }).children;
  it.each([
    ["**bold** and *em*", [{ type: "strong", children: [text("bold")] }, text(" and "), { type: "em", children: [text("em")] }]],
    ["_under_", [{ type: "em", children: [text("under")] }]],
    ["a * b * c", [text("a * b * c")]],
    ["`<b>` code", [{ type: "code", text: "<b>" }, text(" code")]],
    ["[site](https://example.com/x)", [{ type: "link", href: "https://example.com/x", children: [text("site")] }]],
    ["go [here](http://example.com) now", [text("go here now")]],
    ["[x](javascript:alert(1))", [text("x)")]],
    ["[x](https:///path)", [text("x")]],
    ["<img src=x onerror=alert(1)> & more", [text("<img src=x onerror=alert(1)> & more")]],
    ["**unclosed", [text("**unclosed")]],
  ])("%j", (source, nodes) => expect(inline(source)).toEqual(nodes));
});

describe("heading levels", () => {
  it.each([
    [3, 1, 3],
    [3, 4, 6],
    [4, 6, 6],
    [2, 2, 3],
  ])("level %i with Markdown level %i is h%i", (base, level, element) =>
    expect(headingElementLevel(base, level)).toBe(element),
  );
});
