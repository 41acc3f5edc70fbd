// Which of a library game's per-platform channel lists applies, and which build would replace
// the installed one.
import { pickPlatform } from "./platform";
import type { ChannelBuild, InstalledGame, LibraryEntry } from "./types";

export interface PlatformChannels {
  platform: string | undefined;
  channels: ChannelBuild[];
}

export function channelsOf(entry: LibraryEntry, installed?: InstalledGame): PlatformChannels {
  const platform = installed ? installed.platform : pickPlatform(Object.keys(entry.channels ?? {}));
  const channels = platform === undefined ? [] : (entry.channels?.[platform] ?? []);
  return { platform, channels };
}

/** The listed build of the installed channel when it differs from the installed build. */
export function updateFor(entry: LibraryEntry | undefined, installed: InstalledGame | undefined): ChannelBuild | undefined {
  if (!entry || !installed) return undefined;
  const build = channelsOf(entry, installed).channels.find((b) => b.channel === installed.channel);
  return build && build.buildId !== installed.buildId ? build : undefined;
}
