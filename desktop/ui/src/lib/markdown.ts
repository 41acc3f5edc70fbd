// The small Markdown subset of descriptions, news and release notes, parsed into blocks and
// inline nodes. Nothing here produces markup: the Markdown component builds each element
// itself, so every character of the source ends up as text.

export type MarkdownInline =
  | { type: "text"; text: string }
  | { type: "strong"; children: MarkdownInline[] }
  | { type: "em"; children: MarkdownInline[] }
  | { type: "code"; text: string }
  | { type: "link"; href: string; children: MarkdownInline[] };

export type MarkdownBlock =
  | { type: "heading"; level: number; children: MarkdownInline[] }
  | { type: "paragraph"; children: MarkdownInline[] }
  | { type: "list"; ordered: boolean; items: MarkdownInline[][] }
  | { type: "code"; text: string };

const fence = /^\s*```/;
const heading = /^(#{1,6})\s+(.*)$/;
const listItem = /^\s*(?:([-*+])|\d+[.)])\s+(.*)$/;

export function parseMarkdown(source: string | null | undefined): MarkdownBlock[] {
  const lines = (source ?? "").replace(/\r\n?/g, "\n").split("\n");
  const blocks: MarkdownBlock[] = [];
  let paragraph: string[] = [];
  let list: { ordered: boolean; items: string[] } | undefined;

  const flush = () => {
    if (paragraph.length) blocks.push({ type: "paragraph", children: parseInline(paragraph.join(" ")) });
    if (list) blocks.push({ type: "list", ordered: list.ordered, items: list.items.map(parseInline) });
    paragraph = [];
    list = undefined;
  };

  for (let at = 0; at < lines.length; at++) {
    const line = lines[at];
    if (fence.test(line)) {
      flush();
      const code: string[] = [];
      for (at++; at < lines.length && !fence.test(lines[at]); at++) code.push(lines[at]);
      blocks.push({ type: "code", text: code.join("\n") });
      continue;
    }
    const head = heading.exec(line);
    if (head) {
      flush();
      const text = head[2].trim().replace(/\s*#+$/, "").trim();
      blocks.push({ type: "heading", level: head[1].length, children: parseInline(text) });
      continue;
    }
    const item = listItem.exec(line);
    if (item) {
      const ordered = item[1] === undefined;
      if (paragraph.length || (list && list.ordered !== ordered)) flush();
      list ??= { ordered, items: [] };
      list.items.push(item[2]);
      continue;
    }
    if (line.trim() === "") {
      flush();
      continue;
    }
    if (list && /^\s{2,}/.test(line)) {
      list.items[list.items.length - 1] += " " + line.trim();
      continue;
    }
    if (list) flush();
    paragraph.push(line.trim());
  }
  flush();
  return blocks;
}

interface Token {
  at: number;
  end: number;
  node: MarkdownInline;
}

// Each rule finds its leftmost match from a position; ties go to the earlier rule.
const inlineRules: ((text: string, from: number) => Token | undefined)[] = [
  (text, from) => match(/\*\*([\s\S]+?)\*\*/g, text, from, (m) => ({ type: "strong", children: parseInline(m[1]) })),
  (text, from) => match(/\*([^*\s][^*]*?)\*/g, text, from, (m) => ({ type: "em", children: parseInline(m[1]) })),
  (text, from) => match(/_([^_\s][^_]*?)_/g, text, from, (m) => ({ type: "em", children: parseInline(m[1]) })),
  (text, from) => match(/`([^`]+)`/g, text, from, (m) => ({ type: "code", text: m[1] })),
  (text, from) =>
    match(/\[([^\]]+)\]\(([^)\s]+)\)/g, text, from, (m) =>
      /^https:\/\/[^/]/i.test(m[2])
        ? { type: "link", href: m[2], children: parseInline(m[1]) }
        : { type: "text", text: m[1] },
    ),
];

function match(
  pattern: RegExp,
  text: string,
  from: number,
  build: (m: RegExpExecArray) => MarkdownInline,
): Token | undefined {
  pattern.lastIndex = from;
  const m = pattern.exec(text);
  return m ? { at: m.index, end: m.index + m[0].length, node: build(m) } : undefined;
}

export function parseInline(text: string): MarkdownInline[] {
  const nodes: MarkdownInline[] = [];
  const pushText = (value: string) => {
    if (!value) return;
    const last = nodes[nodes.length - 1];
    if (last?.type === "text") last.text += value;
    else nodes.push({ type: "text", text: value });
  };
  let from = 0;
  while (from < text.length) {
    let best: Token | undefined;
    for (const rule of inlineRules) {
      const token = rule(text, from);
      if (token && (!best || token.at < best.at)) best = token;
    }
    if (!best) break;
    pushText(text.slice(from, best.at));
    if (best.node.type === "text") pushText(best.node.text);
    else nodes.push(best.node);
    from = best.end;
  }
  pushText(text.slice(from));
  return nodes;
}

/** The element level of a Markdown heading under the component's heading level. */
export function headingElementLevel(headingLevel: number, markdownLevel: number): number {
  return Math.min(6, headingLevel + markdownLevel - 1);
}

/** Only https addresses with a host leave the launcher. */
export function isOpenableLink(href: string): boolean {
  return /^https:\/\/[^/]/i.test(href);
}
