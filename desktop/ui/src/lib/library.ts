// The library grid's rules: which games a search, filter and sort leave, and what each card
// says and offers for the game's situation. Pure, so the tables can be tested in Node.
import { formatPlayTime } from "./format";
import { jobActivity, jobPercent } from "./jobs";
import type { ChannelBuild, InstalledGame, Job, LibraryEntry } from "./types";

export type LibraryFilter = "all" | "installed" | "not-installed" | "updates";
export type LibrarySort = "recent" | "name";
export type Tone = "good" | "warn" | "info" | "none";

/** What the central state knows about one game, as the card needs it. */
export interface GameSituation {
  running: boolean;
  conflict: boolean;
  job?: Pick<Job, "kind" | "status" | "progress">;
  update?: Pick<ChannelBuild, "version">;
  installed?: Pick<InstalledGame, "version">;
  offline: boolean;
}

export interface CardStatus {
  text: string;
  tone: Tone;
}

export function cardStatus(s: GameSituation): CardStatus {
  if (s.running) return { text: "Playing now", tone: "good" };
  if (s.conflict) return { text: "Saves need a decision", tone: "warn" };
  if (s.job) {
    if (s.job.status === "paused") return { text: "Download paused", tone: "warn" };
    if (s.job.status === "queued") return { text: "Waiting to download", tone: "info" };
    const percent = jobPercent(s.job);
    if (percent === undefined) return { text: "Getting ready…", tone: "info" };
    return { text: `${jobActivity(s.job.kind)} ${Math.floor(percent)}%`, tone: "info" };
  }
  if (s.update) return { text: "Update available", tone: "info" };
  if (s.installed) return s.offline ? { text: "Installed · plays offline", tone: "good" } : { text: `Installed · ${s.installed.version}`, tone: "good" };
  return { text: "Not installed", tone: "none" };
}

export type CardAction =
  | { kind: "playing" }
  | { kind: "see-download" }
  | { kind: "update"; label: string; disabled: boolean }
  | { kind: "play"; label: string }
  | { kind: "install"; label: string; disabled: boolean };

export function cardAction(s: GameSituation, title: string): CardAction {
  if (s.running) return { kind: "playing" };
  if (s.job) return { kind: "see-download" };
  if (s.update) return { kind: "update", label: `Update ${title} to ${s.update.version}`, disabled: s.offline };
  if (s.installed) return { kind: "play", label: `Play ${title}` };
  return { kind: "install", label: `Install ${title}`, disabled: s.offline };
}

/** The play time of a game, where one that is running or has a last-played time has been played:
 *  a total under a minute (a first session the total does not count yet) is then "Less than a
 *  minute", never "Not played yet". */
export function playTimeText(totalSeconds: number | null | undefined, played: boolean): string {
  if (played && !((totalSeconds ?? 0) >= 60)) return "Less than a minute";
  return formatPlayTime(totalSeconds);
}

export interface ShownQuery {
  search: string;
  filter: LibraryFilter;
  sort: LibrarySort;
  isInstalled: (slug: string) => boolean;
  hasUpdate: (slug: string) => boolean;
}

const collator = new Intl.Collator();

function playedAt(entry: LibraryEntry): number {
  const time = entry.playtime?.lastPlayedAt ? Date.parse(entry.playtime.lastPlayedAt) : NaN;
  return Number.isNaN(time) ? 0 : time;
}

export function shownGames(entries: readonly LibraryEntry[], q: ShownQuery): LibraryEntry[] {
  const needle = q.search.trim().toLowerCase();
  const kept = entries.filter((entry) => {
    const slug = entry.game.slug;
    if (needle && !entry.game.title.toLowerCase().includes(needle)) return false;
    switch (q.filter) {
      case "installed":
        return q.isInstalled(slug);
      case "not-installed":
        return !q.isInstalled(slug);
      case "updates":
        return q.hasUpdate(slug);
      default:
        return true;
    }
  });
  // Each entry's keys are read once: a comparison reads them many times over, and the entries
  // may be reactive proxies.
  const keyed = kept.map((entry) => ({ entry, title: entry.game.title, played: q.sort === "recent" ? playedAt(entry) : 0 }));
  keyed.sort((a, b) => b.played - a.played || collator.compare(a.title, b.title));
  return keyed.map((k) => k.entry);
}

export function shownCount(n: number): string {
  return n === 1 ? "1 game shown" : `${n} games shown`;
}
