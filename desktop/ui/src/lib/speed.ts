// The download speed limit as the page speaks it (MB/s, 1 MB = 1,000,000 bytes) and as the
// core stores it (whole KiB per second): presets, conversions and the custom field's rules.

export interface SpeedPreset {
  mbps: number;
  kib: number;
}

export const speedPresets: readonly SpeedPreset[] = [1, 2, 5, 10, 20, 50].map((mbps) => ({
  mbps,
  kib: mbpsToKib(mbps),
}));

export const customSpeedError = "Enter a speed from 0.1 to 10000 MB/s.";

export function mbpsToKib(mbps: number): number {
  return Math.max(1, Math.floor((mbps * 1_000_000) / 1024 + 0.5));
}

export function kibToMbpsText(kib: number): string {
  return ((kib * 1024) / 1_000_000).toFixed(1).replace(/\.0$/, "");
}

/** The select's choice for a stored limit: "unlimited", a preset's number as text, or "custom". */
export function choiceOfLimit(limitKib: number | null | undefined): string {
  if (!limitKib) return "unlimited";
  const preset = speedPresets.find((p) => p.kib === limitKib);
  return preset ? String(preset.mbps) : "custom";
}

/** The KiB/s to send for the custom field's text, or undefined when it is not a valid speed. */
export function parseCustomSpeed(text: string): number | undefined {
  const cleaned = text.trim().replace(",", ".");
  if (!/^(\d+(\.\d*)?|\.\d+)$/.test(cleaned)) return undefined;
  const mbps = Number(cleaned);
  if (!Number.isFinite(mbps) || mbps < 0.1 || mbps > 10000) return undefined;
  return mbpsToKib(mbps);
}
