// The store's rules: the saved-copy notes, the game page's action for the user's situation,
// rating bands and descriptor labels, and the order of requirement tabs. Pure, for Node tests.
import { formatRelative } from "./format";
import type { Job } from "./types";

/** The muted note for an answer from the saved copy: savedAt "" means the time is unknown. */
export function savedNote(lead: string, savedAt: string | null, now?: Date): string | null {
  if (savedAt === null) return null;
  return savedAt ? `${lead} ${formatRelative(savedAt, now)}.` : `${lead}.`;
}

export type StoreAction =
  | { kind: "play"; running: boolean }
  | { kind: "downloading"; paused: boolean }
  | { kind: "install"; disabled: boolean }
  | { kind: "claim"; disabled: boolean }
  | { kind: "not-on-sale" }
  | { kind: "sign-in"; disabled: boolean };

export interface StoreSituation {
  owned: boolean;
  installed: boolean;
  job?: Pick<Job, "status">;
  signedIn: boolean;
  priceModel: string;
  offline: boolean;
  buildable: boolean;
  claiming: boolean;
  signingIn: boolean;
  running: boolean;
}

export function storeAction(s: StoreSituation): StoreAction {
  if (s.owned && s.installed) return { kind: "play", running: s.running };
  if (s.owned && s.job) return { kind: "downloading", paused: s.job.status === "paused" };
  if (s.owned) return { kind: "install", disabled: s.offline || !s.buildable };
  // Only a free game can be claimed: signing in would not make any other one available.
  if (s.priceModel !== "free") return { kind: "not-on-sale" };
  if (s.signedIn) return { kind: "claim", disabled: s.claiming || s.offline };
  return { kind: "sign-in", disabled: s.offline || s.signingIn };
}

export function isBuildable(platforms: readonly string[] | undefined, mine: string): boolean {
  if (!platforms) return true;
  return platforms.some((id) => id === mine || (id.startsWith("macos") && mine.startsWith("macos")));
}

export type RatingBand = "green" | "amber" | "red";

export function ratingBand(rating: number): RatingBand {
  if (rating <= 7) return "green";
  if (rating <= 16) return "amber";
  return "red";
}

const descriptorLabels: Record<string, string> = {
  violence: "Violence",
  "bad-language": "Bad language",
  fear: "Fear",
  sex: "Sex",
  drugs: "Drugs",
  discrimination: "Discrimination",
  gambling: "Gambling",
  "in-game-purchases": "In-game purchases",
};

export function descriptorLabel(descriptor: string): string {
  if (Object.hasOwn(descriptorLabels, descriptor)) return descriptorLabels[descriptor];
  const words = descriptor.replace(/-/g, " ");
  return words ? words[0].toUpperCase() + words.slice(1) : words;
}

const tabOrder = ["windows-x64", "linux-x64", "macos-arm64", "macos-x64"];

export function requirementTabs(requirements: Record<string, unknown> | null | undefined): string[] {
  return tabOrder.filter((id) => requirements && Object.hasOwn(requirements, id));
}
