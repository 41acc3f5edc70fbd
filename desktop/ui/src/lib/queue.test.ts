import { describe, expect, it } from "vitest";
import { cancelBody, cancelName, moveOf, queueSummary } from "./queue";
import type { JobStatus } from "./types";

const jobs = (...statuses: JobStatus[]) => statuses.map((status, i) => ({ id: i + 1, status }));

describe("queue summary", () => {
  it.each<[JobStatus[], string]>([
    [[], "Nothing is downloading."],
    [["done", "failed"], "Nothing is downloading."],
    [["queued", "queued"], "2 in the queue."],
    [["running", "paused", "queued", "done"], "3 in the queue, 1 downloading now, some paused."],
    [["paused"], "1 in the queue, some paused."],
  ])("%j", (statuses, line) => {
    expect(queueSummary(jobs(...statuses))).toBe(line);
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
