import { describe, expect, it } from "vitest";
import { cancelBody, cancelName, moveOf, offlineNote, queuedNote, queueSummary } from "./queue";
import type { JobStatus } from "./types";

const jobs = (...statuses: JobStatus[]) => statuses.map((status, i) => ({ id: i + 1, status }));

describe("queue summary", () => {
  it.each<[JobStatus[], string]>([
    [[], "Nothing is downloading."],
    [["done", "failed"], "Nothing is downloading."],
    [["queued", "queued"], "2 in the queue."],
    [["running", "paused", "queued", "done"], "3 in the queue, 1 downloading now, 1 paused."],
    [["paused"], "1 in the queue, 1 paused."],
    [["paused", "queued", "paused"], "3 in the queue, 2 paused."],
  ])("%j", (statuses, line) => {
    expect(queueSummary(jobs(...statuses))).toBe(line);
  });
});

describe("the note after queueing an install", () => {
  // The new job is the last one listed unless `id` says otherwise; a list without it is a queue
  // whose refresh failed.
  it.each<[string, JobStatus[], number, string]>([
    ["alone", ["queued"], 1, "G is downloading."],
    ["already running", ["running"], 1, "G is downloading."],
    ["behind finished and paused jobs", ["done", "paused", "queued"], 3, "G is downloading."],
    ["behind a running job", ["running", "queued"], 2, "G is waiting to download."],
    ["behind a waiting job", ["queued", "queued"], 2, "G is waiting to download."],
    ["not listed, another waiting", ["paused", "queued"], 9, "G is waiting to download."],
    ["not listed, nothing open", ["done"], 9, "G is downloading."],
  ])("%s", (_name, statuses, id, note) => {
    expect(queuedNote("G", jobs(...statuses), { id, status: "queued" })).toBe(note);
  });
});

describe("moving", () => {
  it.each<[string, JobStatus[], number, -1 | 1, unknown]>([
    ["down past a neighbour", ["done", "queued", "queued"], 2, 1, { position: 2, place: 2, openCount: 2 }],
    ["up over finished jobs", ["queued", "done", "cancelled", "queued"], 4, -1, { position: 0, place: 1, openCount: 2 }],
    ["not above the first", ["done", "queued", "queued"], 2, -1, undefined],
    ["not below the last", ["queued", "queued", "done"], 2, 1, undefined],
    ["not a finished job", ["done", "queued"], 1, 1, undefined],
  ])("%s", (_name, statuses, id, delta, move) => {
    expect(moveOf(jobs(...statuses), id, delta)).toEqual(move);
  });
});

describe("cancel texts", () => {
  it.each<["install" | "update" | "repair" | "uninstall", string, string]>([
    ["update", "Cancel update of G", "Update of G stops. The version you have stays playable."],
    ["install", "Cancel install of G", "Install of G stops. What was downloaded so far is removed."],
    ["repair", "Cancel check and repair of G", "Check and repair of G stops. What was downloaded so far is removed."],
    ["uninstall", "Cancel uninstall of G", "Uninstall of G stops. What was downloaded so far is removed."],
  ])("%s", (kind, name, body) => {
    expect(cancelName({ kind }, "G")).toBe(name);
    expect(cancelBody({ kind }, "G")).toBe(body);
  });
});

describe("the offline note", () => {
  const offlineMode = "Offline mode is on. Downloads wait until you turn it off.";
  const unreachable = "Can't reach Tovrin right now. Downloads that need it stop with an error; try them again once you're connected.";
  it.each<[string, { online: boolean; offlineMode: boolean } | null, number, string | undefined]>([
    ["offline mode holds the jobs", { online: false, offlineMode: true }, 2, offlineMode],
    ["no connection", { online: false, offlineMode: false }, 1, unreachable],
    ["online", { online: true, offlineMode: false }, 1, undefined],
    ["offline mode with nothing open", { online: false, offlineMode: true }, 0, undefined],
    ["no status yet", null, 1, undefined],
  ])("%s", (_name, status, open, note) => {
    expect(offlineNote(status, open)).toBe(note);
  });
});
