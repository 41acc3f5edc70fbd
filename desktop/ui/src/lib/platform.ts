// Build platforms: their labels, the platform this page runs on, and which of a game's
// platforms to show. The page never sends a platform to the core.
import type { PlatformId } from "./types";

export const platformLabels: Record<PlatformId, string> = {
  "linux-x64": "Linux",
  "windows-x64": "Windows",
  "macos-arm64": "macOS (Apple silicon)",
  "macos-x64": "macOS (Intel)",
};

function userAgentText(): string {
  return typeof navigator === "undefined" ? "" : navigator.userAgent;
}

export function detectPlatform(userAgent: string = userAgentText()): PlatformId {
  const text = userAgent.toLowerCase();
  if (text.includes("windows")) return "windows-x64";
  if (text.includes("mac os x") || text.includes("macintosh")) return "macos-arm64";
  return "linux-x64";
}

export function pickPlatform(available: readonly string[], preferred: string = detectPlatform()): string | undefined {
  if (available.includes(preferred)) return preferred;
  if (preferred.startsWith("macos")) return available.find((id) => id.startsWith("macos"));
  return undefined;
}

/** Labels for a one-line summary: both Mac builds read "macOS", repeats dropped. */
export function platformLabelList(platforms: readonly string[]): string[] {
  const labels: string[] = [];
  for (const id of platforms) {
    const label = id.startsWith("macos") ? "macOS" : (platformLabels[id as PlatformId] ?? id);
    if (!labels.includes(label)) labels.push(label);
  }
  return labels;
}
