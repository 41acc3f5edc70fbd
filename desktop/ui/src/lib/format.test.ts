import { describe, expect, it } from "vitest";
import * as f from "./format";

describe("formats", () => {
  it.each([
    [undefined, "\u2014"],
    [-1, "\u2014"],
    [Infinity, "\u2014"],
    [0, "0 bytes"],
    [1, "1 byte"],
    [999, "999 bytes"],
    [1000, "1 KB"],
    [1500, "1.5 KB"],
    [99960, "100 KB"],
    [999999, "1000 KB"],
    [1234567, "1.2 MB"],
    [123456789, "123 MB"],
    [1e15, "1000 TB"],
  ])("formatSize(%s) is %s", (bytes, text) => expect(f.formatSize(bytes)).toBe(text));

  it.each([
    [0, "\u2014"],
    [-5, "\u2014"],
    [1000, "1 KB/s"],
    [2.5e6, "2.5 MB/s"],
  ])("formatSpeed(%s) is %s", (value, text) => expect(f.formatSpeed(value)).toBe(text));

  it.each([
    [undefined, "working out time left"],
    [-1, "working out time left"],
    [59.9, "less than a minute left"],
    [90, "about 2 min left"],
    [3570, "about 1 h left"],
    [3599, "about 1 h left"],
    [5400, "about 1 h 30 min left"],
  ])("formatTimeLeft(%s) is %s", (value, text) => expect(f.formatTimeLeft(value)).toBe(text));

  it.each([
    [undefined, "Not played yet"],
    [0, "Not played yet"],
    [59, "Less than a minute"],
    [60, "1 min"],
    [3600, "1 h"],
    [5400, "1 h 30 min"],
    [6000, "1 h 40 min"],
    [99 * 3600 + 59 * 60, "99 h 59 min"],
    [100 * 3600 + 5 * 60, "100 h"],
  ])("formatPlayTime(%s) is %s", (value, text) => expect(f.formatPlayTime(value)).toBe(text));

  // Asia/Kolkata (UTC+5:30) is pinned for the tests, so local time visibly differs from UTC.
  it.each([
    ["2025-03-05T03:35:00.000Z", "5 Mar 2025", "5 Mar 2025, 09:05"],
    ["2025-12-31T20:00:00.000Z", "1 Jan 2026", "1 Jan 2026, 01:30"],
    ["", "\u2014", "\u2014"],
    ["not a date", "\u2014", "\u2014"],
  ])("formatDate and formatDateTime of %j", (stamp, date, dateTime) => {
    expect(f.formatDate(stamp)).toBe(date);
    expect(f.formatDateTime(stamp)).toBe(dateTime);
  });

  const now = new Date("2025-06-01T12:00:00.000Z");
  const ago = (seconds: number) => new Date(now.getTime() - seconds * 1000).toISOString();
  it.each([
    [ago(30), "just now"],
    [ago(90), "1 min ago"],
    [ago(5 * 3600), "5 h ago"],
    [ago(36 * 3600), "yesterday"],
    [ago(29 * 86400), "29 days ago"],
    [ago(30 * 86400), "2 May 2025"],
    [ago(-3600), "just now"],
    ["", "never"],
    ["garbage", "never"],
  ])("formatRelative(%j) is %s", (stamp, text) => expect(f.formatRelative(stamp, now)).toBe(text));

  it.each([
    ["orbit-racer", "Orbit racer"],
    ["deep__space--run", "Deep space run"],
    ["---", "---"],
    ["-x-", "X"],
  ])("titleFromSlug(%s) is %s", (slug, title) => expect(f.titleFromSlug(slug)).toBe(title));

  it.each([
    [0, "\u2014"],
    [512, "512 MB"],
    [1023, "1023 MB"],
    [1024, "1 GB"],
    [1536, "1.5 GB"],
  ])("formatMegabytes(%s) is %s", (value, text) => expect(f.formatMegabytes(value)).toBe(text));
});
