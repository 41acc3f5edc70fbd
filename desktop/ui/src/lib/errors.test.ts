import { describe, expect, it } from "vitest";
import { detectPlatform, pickPlatform, platformLabelList } from "./platform";
import { errorCode, errorMessage } from "./errors";

const fallback = "Something went wrong. Try again.";

describe("error helpers", () => {
  it.each([
    ["   ", fallback],
    [null, fallback],
    [undefined, fallback],
    [42, fallback],
    [{}, fallback],
    [{ message: "" }, fallback],
    [{ message: "  " }, fallback],
    [{ message: 7 }, fallback],
    [new Error(""), fallback],
    [new Error("   "), fallback],
    [new Error("boom"), "boom"],
    [{ code: "x", message: " spaced " }, " spaced "],
    [" plain text ", " plain text "],
  ])("errorMessage(%j) is %j", (failure, text) => expect(errorMessage(failure)).toBe(text));

  it.each([
    ["text", null],
    [null, null],
    [{ code: 5 }, null],
    [new Error("x"), null],
    [{ code: "network", message: "m" }, "network"],
  ])("errorCode(%j) is %j", (failure, code) => expect(errorCode(failure)).toBe(code));
});

describe("platform helpers", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Macintosh)", "windows-x64"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos-arm64"],
    ["Mozilla/5.0 (mac os x)", "macos-arm64"],
    ["Mozilla/5.0 (X11; Linux x86_64)", "linux-x64"],
  ])("detectPlatform(%j) is %s", (ua, id) => expect(detectPlatform(ua)).toBe(id));

  it.each([
    [["macos-x64"], "macos-arm64", "macos-x64"],
    [["windows-x64"], "linux-x64", undefined],
    [[], "linux-x64", undefined],
    [["linux-x64", "windows-x64"], "linux-x64", "linux-x64"],
  ])("pickPlatform(%j, %s) is %s", (available, preferred, id) =>
    expect(pickPlatform(available, preferred)).toBe(id),
  );

  it("labels both Macs once", () => {
    expect(platformLabelList(["macos-arm64", "macos-x64", "linux-x64"])).toEqual(["macOS", "Linux"]);
  });
});
