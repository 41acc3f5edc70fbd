// The downloads page's rules: the summary line, where a moved job goes in the core's stored
// list, and how a cancel is worded. Pure, so the tables can be tested in Node.
import { openJobStates } from "./bridge";
import { jobKindLabel } from "./jobs";
import type { Job } from "./types";

type Listed = Pick<Job, "id" | "status">;

export function isOpen(job: Pick<Job, "status">): boolean {
  return openJobStates.includes(job.status);
}

export function queueSummary(jobs: readonly Pick<Job, "status">[]): string {
  const open = jobs.filter(isOpen);
  if (open.length === 0) return "Nothing is downloading.";
  const running = open.filter((j) => j.status === "running").length;
  let line = `${open.length} in the queue`;
  if (running !== 0) line += `, ${running} downloading now`;
  if (open.some((j) => j.status === "paused")) line += ", some paused";
  return line + ".";
}

export interface Move {
  /** Index in the whole stored list (finished jobs included) to send to the core. */
  position: number;
  /** The job's new place among the open jobs, counted from 1. */
  place: number;
  openCount: number;
}

/** Swaps the job with its open neighbour whatever finished jobs lie between them. */
export function moveOf(queue: readonly Listed[], id: number, delta: -1 | 1): Move | undefined {
  const open = queue.filter(isOpen);
  const from = open.findIndex((j) => j.id === id);
  const target = from + delta;
  if (from < 0 || target < 0 || target >= open.length) return undefined;
  return { position: queue.indexOf(open[target]), place: target + 1, openCount: open.length };
}

export function cancelName(job: Pick<Job, "kind">, title: string): string {
  return `Cancel ${jobKindLabel(job).toLowerCase()} of ${title}`;
}

export function cancelBody(job: Pick<Job, "kind">, title: string): string {
  const after = job.kind === "update" ? "The version you have stays playable." : "What was downloaded so far is removed.";
  return `${jobKindLabel(job)} of ${title} stops. ${after}`;
}
