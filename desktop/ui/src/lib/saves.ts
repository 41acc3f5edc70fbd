// The save dialogs' rules: backup reason labels, which conflict side is newer, whether two views
// of a conflict differ, the toast after a resolution, the note when a choice found the conflict
// changed, when a choice's refusal stops holding, and reading the launch options' environment
// lines.
// Pure, for Node tests.
import { errorCode } from "./errors";
import type { SaveConflictInfo, SaveSide, SyncOutcome } from "./types";

const reasonLabels: Record<string, string> = {
  "before-download": "Before cloud saves were downloaded",
  "before-restore": "Before a backup was restored",
  "before-keep-cloud": "Before the cloud saves were kept",
};

export function reasonLabel(reason: string): string {
  if (Object.hasOwn(reasonLabels, reason)) return reasonLabels[reason];
  const words = reason.replace(/-/g, " ");
  return words ? words[0].toUpperCase() + words.slice(1) : words;
}

/** "local", "cloud", or undefined when either time is unknown. */
export function newerSide(local: Pick<SaveSide, "time">, cloud: Pick<SaveSide, "time">): "local" | "cloud" | undefined {
  const l = local.time ? Date.parse(local.time) : NaN;
  const c = cloud.time ? Date.parse(cloud.time) : NaN;
  if (Number.isNaN(l) || Number.isNaN(c)) return undefined;
  return l >= c ? "local" : "cloud";
}

export type Resolution = "keep_local" | "keep_cloud" | "keep_both";

const sameSide = (a: SaveSide, b: SaveSide) =>
  a.time === b.time && a.deviceName === b.deviceName && a.size === b.size && a.revisionId === b.revisionId;

/** Whether two views of a conflict show the same sides (when each was found aside). */
export function sameConflictSides(a: Pick<SaveConflictInfo, "local" | "cloud">, b: Pick<SaveConflictInfo, "local" | "cloud">): boolean {
  return sameSide(a.local, b.local) && sameSide(a.cloud, b.cloud);
}

/**
 * What a choice answered with the conflict again found changed: the cloud moved on, or else the
 * saves on this computer are not the ones the dialog showed.
 */
export function changedNote(shown: Pick<SaveConflictInfo, "cloud">, now: Pick<SaveConflictInfo, "cloud">): string {
  return sameSide(shown.cloud, now.cloud)
    ? "The saves on this computer changed since you were asked, so nothing was kept yet. Have another look."
    : "The cloud saves changed again while you were choosing. Have another look.";
}

/**
 * What must change for a choice's refusal to stop holding: being online again for one refused
 * for want of the server, the game's stop for one refused while it runs; else nothing.
 */
export function clearedWhen(failure: unknown): "online" | "stopped" | undefined {
  if (errorCode(failure) === "game-running") return "stopped";
  const offline =
    errorCode(failure) === "offline" ||
    errorCode(failure) === "offline-mode" ||
    errorCode(failure) === "offline-not-cached" ||
    errorCode(failure) === "network";
  return offline ? "online" : undefined;
}

export function resolvedToast(resolution: Resolution, outcome: SyncOutcome | null): string {
  if (resolution === "keep_local") return "Kept the saves on this computer and uploaded them.";
  if (resolution === "keep_cloud") return "Kept the cloud saves. Your old local saves are in Backups.";
  return outcome?.kind === "kept-both"
    ? `Kept both. This computer's saves are in the cloud as \u201c${outcome.localSlot}\u201d.`
    : "Kept both copies.";
}

export type EnvParse = { env: Record<string, string> } | { error: string };

const namePattern = /^[A-Za-z_][A-Za-z0-9_]*$/;

/**
 * Reads "NAME=value" lines. The result has no prototype, so names such as `__proto__` or
 * `constructor` are kept like any other variable.
 */
export function parseEnvLines(text: string): EnvParse {
  const env = Object.create(null) as Record<string, string>;
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (!line) continue;
    const at = line.indexOf("=");
    const name = at > 0 ? line.slice(0, at).trim() : "";
    if (!namePattern.test(name)) return { error: `Line ${i + 1}: write it as NAME=value (letters, digits and _ in the name).` };
    env[name] = line.slice(at + 1);
  }
  return { env };
}

/** Stored variables as the dialog's text, one "NAME=value" a line, in the stored order. */
export function envText(env: Record<string, string> | null | undefined): string {
  return Object.entries(env ?? {})
    .map(([name, value]) => `${name}=${value}`)
    .join("\n");
}
