import { describe, expect, it } from "vitest";
import { envText, newerSide, parseEnvLines, reasonLabel, resolvedToast } from "./saves";

describe("parseEnvLines", () => {
  it.each<[string, string, Record<string, string>]>([
    ["keeps the space after =", " FOO = bar ", { FOO: " bar" }],
    ["keeps later = in the value", "FOO=a=b", { FOO: "a=b" }],
    ["allows an empty value", "FOO=", { FOO: "" }],
    ["trims CR LF and skips empty lines", "A=1\r\n\r\nB=2\r\n", { A: "1", B: "2" }],
    ["lets a later line win", "A=1\nA=2", { A: "2" }],
  ])("%s", (_name, text, env) => {
    const result = parseEnvLines(text);
    expect("env" in result && { ...result.env }).toEqual(env);
  });

  it.each<[string, number]>([
    ["A=1\n\n=2", 3],
    ["1A=x", 1],
    ["A=1\nNOEQUALS", 2],
    ["BAD-NAME=x", 1],
  ])("refuses %j at line %i", (text, line) => {
    expect(parseEnvLines(text)).toEqual({ error: `Line ${line}: write it as NAME=value (letters, digits and _ in the name).` });
  });

  it("keeps __proto__ and constructor like any other name", () => {
    const result = parseEnvLines("__proto__=x\nconstructor=y");
    expect("env" in result && Object.entries(result.env)).toEqual([
      ["__proto__", "x"],
      ["constructor", "y"],
    ]);
    expect(JSON.parse(JSON.stringify("env" in result && result.env))).toEqual(JSON.parse('{"__proto__":"x","constructor":"y"}'));
    expect(envText({ B: "2", A: "1" })).toBe("B=2\nA=1");
  });
});

describe("save rules", () => {
  it.each<[string, string]>([
    ["before-keep-cloud", "Before the cloud saves were kept"],
    ["before-download", "Before cloud saves were downloaded"],
    ["manual-copy", "Manual copy"],
  ])("labels %s", (reason, label) => {
    expect(reasonLabel(reason)).toBe(label);
  });

  it.each<[string | null, string | null, string | undefined]>([
    ["2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z", "local"],
    ["2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z", "cloud"],
    [null, "2026-01-01T10:00:00Z", undefined],
  ])("local %s, cloud %s: %s is newer", (local, cloud, newer) => {
    expect(newerSide({ time: local }, { time: cloud })).toBe(newer);
  });

  it("names the kept-both slot in typographic quotes", () => {
    expect(resolvedToast("keep_both", { kind: "kept-both", localSlot: "laptop-1", localRevisionId: "r", revisionId: "r", backup: null })).toBe(
      "Kept both. This computer's saves are in the cloud as \u201claptop-1\u201d.",
    );
    expect(resolvedToast("keep_both", { kind: "up-to-date" })).toBe("Kept both copies.");
  });
});
