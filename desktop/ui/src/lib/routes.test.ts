import { describe, expect, it } from "vitest";
import { libraryGameLink, routeAtShortcut, routeFromHash, slugFromHash, storeGameLink } from "./routes";

describe("routes", () => {
  it.each([
    ["#store", "store"],
    ["#/store", "store"],
    ["#/store?tab=x", "store"],
    ["#/store/orbit", "store"],
    ["#/downloads", "downloads"],
    ["#/settings", "settings"],
    ["#/nothing", "library"],
    ["", "library"],
    ["#/", "library"],
  ])("routeFromHash(%j) is %s", (hash, id) => expect(routeFromHash(hash).id).toBe(id));

  it.each([
    ["#/store/a%2Fb", "store", "a/b"],
    ["#/store/%E0%A4%A", "store", undefined],
    ["#/store/x/y", "store", "x"],
    ["#/store/", "store", undefined],
    ["#/library/orbit-racer", "store", undefined],
    ["#/library/orbit-racer", "library", "orbit-racer"],
  ] as const)("slugFromHash(%j, %s) is %s", (hash, screen, slug) => expect(slugFromHash(hash, screen)).toBe(slug));

  it("builds links that read back to the same slug", () => {
    for (const slug of ["plain", "a/b", "späce & more"]) {
      expect(slugFromHash(storeGameLink(slug), "store")).toBe(slug);
      expect(slugFromHash(libraryGameLink(slug), "library")).toBe(slug);
    }
  });

  it.each([
    ["1", "store"],
    ["4", "settings"],
    ["5", undefined],
    ["0", undefined],
    ["a", undefined],
  ])("Alt+%s goes to %s", (key, id) => expect(routeAtShortcut(key)?.id).toBe(id));
});
