// The library game page's wording rules: the cloud-save state line, channel and folder labels,
// and which channel the page acts on. Pure, so the tables can be tested in Node.
import { formatRelative, formatSize } from "./format";
import type { ChannelBuild, LibraryFolder, SavesStatus } from "./types";

export type SaveTone = "muted" | "warn" | "bad" | "good";

export interface SaveLine {
  text: string;
  tone: SaveTone;
  note?: string;
}

// The player's choice comes first: "Off" only when they ticked "Don't sync" here, which is what
// Launch options can undo. A game not played here yet has no save rules recorded, so the status
// finds no save folder: its cloud saves are on all the same and sync at its first play.
export function savesLine(
  usesCloud: boolean,
  saves: Pick<SavesStatus, "enabled" | "noSaveFolder" | "lastError" | "queuedAt" | "syncedAt" | "localChanged"> | null,
  conflict: boolean,
  title: string,
  skipped = false,
  platform?: string,
): SaveLine {
  if (!usesCloud) return { text: `${title} doesn't use cloud saves.`, tone: "muted" };
  if (skipped) {
    return { text: "Off for this game on this computer. Turn them on in Launch options.", tone: "muted" };
  }
  if (saves && !saves.enabled && saves.noSaveFolder) {
    const text = platform
      ? `${title} has no cloud saves on ${platform}. Its saves stay on this computer.`
      : `${title} has no cloud saves on this computer. Its saves stay here.`;
    return { text, tone: "muted" };
  }
  if (conflict) return { text: "Needs a decision", tone: "warn" };
  if (saves?.lastError) return { text: `Couldn't sync: ${saves.lastError}`, tone: "bad" };
  if (saves?.queuedAt) {
    return {
      text: "Waiting to upload",
      tone: "muted",
      note: `Saved here ${formatRelative(saves.queuedAt)}. Uploads when you're back online.`,
    };
  }
  if (saves?.syncedAt) {
    return {
      text: `Synced ${formatRelative(saves.syncedAt)}`,
      tone: "good",
      note: saves.localChanged ? "Changed on this computer since then; uploads after you next play." : undefined,
    };
  }
  if (saves && !saves.enabled) {
    return { text: `Not synced yet. Saves sync when you first play ${title} on this computer.`, tone: "muted" };
  }
  if (saves) return { text: "Not synced yet. Saves upload when you quit the game.", tone: "muted" };
  return { text: "Checking…", tone: "muted" };
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function channelName(channel: string): string {
  if (channel === "stable") return "Stable";
  if (channel === "beta") return "Beta";
  return "Internal";
}

export function freeSpace(folder: Pick<LibraryFolder, "availableBytes" | "notAnswering">): string {
  if (folder.notAnswering) return "its drive or share isn't answering";
  return folder.availableBytes === null || folder.availableBytes === undefined
    ? "free space unknown"
    : `${formatSize(folder.availableBytes)} free`;
}

/** The folder a plain install goes to: the default one, else none. */
export function defaultFolder(folders: readonly LibraryFolder[]): LibraryFolder | undefined {
  return folders.find((f) => f.isDefault);
}

export function effectiveChannel(
  chosen: string | undefined,
  installedChannel: string | undefined,
  channels: readonly ChannelBuild[],
): string | undefined {
  return chosen ?? installedChannel ?? channels[0]?.channel;
}
