// The downloads page's rules: the summary line, where a moved job goes in the core's stored
// list, and how a cancel is worded. Pure, so the tables can be tested in Node.
import { openJobStates } from "./bridge";
import { jobKindLabel } from "./jobs";
import type { AccountStatus, Job } from "./types";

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
  const paused = open.filter((j) => j.status === "paused").length;
  if (paused !== 0) line += `, ${paused} paused`;
  return line + ".";
}

/** What the open jobs wait for while the launcher is offline, or nothing to say. Offline mode
 *  holds every job that needs the server until it is turned off; without a connection they run
 *  and stop with an error the player can try again. */
export function offlineNote(status: Pick<AccountStatus, "online" | "offlineMode"> | null, openJobs: number): string | undefined {
  if (!status || status.online || openJobs === 0) return undefined;
  return status.offlineMode
    ? "Offline mode is on. Downloads wait until you turn it off."
    : "Can't reach Tovrin right now. Downloads that need it stop with an error; try them again once you're connected.";
}

/** Whether a job just queued starts at once: the core runs one job at a time, the first waiting
 *  one in the stored order, passing over paused ones. A job the list does not hold yet (its
 *  refresh failed) stands at the end. */
export function startsNow(queue: readonly Listed[], job: Listed): boolean {
  const listed = queue.find((j) => j.id === job.id) ?? job;
  if (listed.status === "running") return true;
  if (listed.status !== "queued") return false;
  const others = queue.filter((j) => j.id !== job.id);
  if (others.some((j) => j.status === "running")) return false;
  const at = queue.indexOf(listed);
  return !others.some((j) => j.status === "queued" && (at < 0 || queue.indexOf(j) < at));
}

/** The note after an install was queued: downloading, or waiting behind another job. */
export function queuedNote(title: string, queue: readonly Listed[], job: Listed): string {
  return startsNow(queue, job) ? `${title} is downloading.` : `${title} is waiting to download.`;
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
