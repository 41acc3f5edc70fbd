// The library game page's wording rules: the cloud-save state line, channel and folder labels,
// and which channel the page acts on. Pure, so the tables can be tested in Node.
import { formatRelative, formatSize } from "./format";
import type { ChannelBuild, CloudSaves, LibraryFolder, SavesStatus } from "./types";

export type SaveTone = "muted" | "warn" | "bad" | "good";

export interface SaveLine {
  text: string;
  tone: SaveTone;
  note?: string;
}

/** What the Cloud saves card goes by. */
export interface SaveFacts {
  usesCloud: boolean;
  saves: Pick<SavesStatus, "enabled" | "noSaveFolder" | "lastError" | "queuedAt" | "syncedAt" | "localChanged"> | null;
  conflict: boolean;
  title: string;
  /** "Don't sync cloud saves" is ticked for the game here. */
  skipped?: boolean;
  /** The name of the platform the game plays as here: the installed build's, else this computer's. */
  platform?: string;
  /** Installed, so Launch options is there to turn cloud saves on again. */
  installed?: boolean;
  /** Played on this computer before, so a sync waits for its next play, not its first. */
  playedHere?: boolean;
  /** The store's rules give the game no save folder on that platform. */
  noFolderHere?: boolean;
  /** The launcher reaches the server now, so a waiting upload goes with the next retry or play. */
  online?: boolean;
}

// A game whose rules give it no folder here has nothing to turn on, so that comes first; then
// the player's choice: "Off" only when they ticked "Don't sync" here, which is what Launch
// options can undo. A game not played here yet has no save rules recorded, so the status finds
// no save folder: its cloud saves are on all the same and sync at its next play.
export function savesLine(facts: SaveFacts): SaveLine {
  const { saves, title } = facts;
  if (!facts.usesCloud) return { text: `${title} doesn't use cloud saves.`, tone: "muted" };
  const noFolder = !saves?.enabled && (!!saves?.noSaveFolder || !!facts.noFolderHere);
  if (noFolder) {
    const text = facts.platform
      ? `${title} has no cloud saves on ${facts.platform}. Its saves stay on this computer.`
      : `${title} has no cloud saves on this computer. Its saves stay here.`;
    return { text, tone: "muted" };
  }
  if (facts.skipped) {
    const text = facts.installed
      ? "Off for this game on this computer. Turn them on in Launch options."
      : "Off for this game on this computer. Once it's installed, you can turn them on in Launch options.";
    const note = saves?.queuedAt
      ? `Saved here ${formatRelative(saves.queuedAt)}; that upload waits until you turn them on again.`
      : undefined;
    return { text, tone: "muted", note };
  }
  if (facts.conflict) return { text: "Needs a decision", tone: "warn" };
  if (saves?.lastError) return { text: `Couldn't sync: ${saves.lastError}`, tone: "bad" };
  if (saves?.queuedAt) {
    return {
      text: "Waiting to upload",
      tone: "muted",
      note: facts.online
        ? `Saved here ${formatRelative(saves.queuedAt)}. Uploads within a few minutes, or when you next play.`
        : `Saved here ${formatRelative(saves.queuedAt)}. Uploads when you're back online.`,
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
    const when = facts.playedHere ? "next" : "first";
    return { text: `Not synced yet. Saves sync when you ${when} play ${title} on this computer.`, tone: "muted" };
  }
  if (saves) return { text: "Not synced yet. Saves upload when you quit the game.", tone: "muted" };
  return { text: "Checking…", tone: "muted" };
}

/** Whether the store's cloud-save rules give the game no save folder on `platform`. */
export function noSaveFolderOn(rules: Pick<CloudSaves, "enabled" | "platforms">, platform: string): boolean {
  return !rules.enabled || !Object.hasOwn(rules.platforms, platform);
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
