// How one download-queue job reads on screen: its kind and status labels, its percentage and
// the detail line. The library cards, the game page and the downloads page all word a job here.
import { formatSize, formatSpeed, formatTimeLeft } from "./format";
import type { Job } from "./types";

const kindLabels: Record<string, string> = {
  install: "Install",
  update: "Update",
  repair: "Check and repair",
  uninstall: "Uninstall",
};

const statusLabels: Record<string, string> = {
  queued: "Waiting",
  paused: "Paused",
  done: "Done",
  failed: "Failed",
  cancelled: "Cancelled",
};

const phaseLabels: Record<string, string> = {
  preparing: "Getting ready",
  downloading: "Downloading",
  verifying: "Checking files",
  installing: "Installing",
  uninstalling: "Removing",
};

export function jobKindLabel(job: Pick<Job, "kind">): string {
  return kindLabels[job.kind] ?? job.kind;
}

export function jobStatusLabel(job: Pick<Job, "status" | "progress">): string {
  return statusLabels[job.status] ?? phaseLabels[job.progress?.phase ?? ""] ?? "Working";
}

/** Percentage between 0 and 100, or undefined when the job has no measurable progress. */
export function jobPercent(job: Pick<Job, "status" | "progress">): number | undefined {
  const progress = job.progress;
  if (!progress || !(progress.bytesTotal > 0)) return job.status === "done" ? 100 : undefined;
  return Math.min(100, Math.max(0, (progress.bytesDone / progress.bytesTotal) * 100));
}

export function jobDetail(job: Pick<Job, "status" | "progress">): string {
  const progress = job.progress;
  if (!progress || !(progress.bytesTotal > 0)) return "";
  const parts = [`${formatSize(progress.bytesDone)} of ${formatSize(progress.bytesTotal)}`];
  if (job.status === "running" && progress.bytesPerSecond > 0) {
    parts.push(formatSpeed(progress.bytesPerSecond), formatTimeLeft(progress.etaSeconds));
  }
  return parts.join(" · ");
}

/** The status line: the status label and the whole percentage when there is one. */
export function jobLine(job: Pick<Job, "status" | "progress">): string {
  const percent = jobPercent(job);
  const label = jobStatusLabel(job);
  return percent === undefined ? label : `${label} · ${Math.floor(percent)}%`;
}

/** The live status, in steps of ten so screen readers hear at most one change per step. */
export function jobAnnouncement(job: Pick<Job, "status" | "progress">, title: string): string {
  const percent = jobPercent(job);
  const label = `${title}: ${jobStatusLabel(job)}`;
  return percent === undefined ? label : `${label}, ${Math.floor(percent / 10) * 10}%`;
}

/** What a job's running percentage is called on a library card, by its kind. */
export function jobActivity(kind: string): string {
  switch (kind) {
    case "update":
      return "Updating";
    case "repair":
      return "Checking";
    case "uninstall":
      return "Removing";
    default:
      return "Downloading";
  }
}
