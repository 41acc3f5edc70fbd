// Display formats: every size, speed, time left, play time, date and age on screen is worded
// here, so all screens say them the same way. Pure functions; bad input gives a fixed fallback.

const dash = "\u2014";
const sizeUnits = ["KB", "MB", "GB", "TB"];

function oneDecimal(value: number): string {
  return value.toFixed(1).replace(/\.0$/, "");
}

function isNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

export function formatSize(bytes: number | null | undefined): string {
  if (!isNumber(bytes) || bytes < 0) return dash;
  if (bytes < 1000) {
    const whole = Math.round(bytes);
    return `${whole} ${bytes === 1 ? "byte" : "bytes"}`;
  }
  let value = bytes / 1000;
  let unit = 0;
  while (value >= 1000 && unit < sizeUnits.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const shown = value >= 100 ? String(Math.round(value)) : oneDecimal(value);
  return `${shown} ${sizeUnits[unit]}`;
}

export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  if (!isNumber(bytesPerSecond) || bytesPerSecond <= 0) return dash;
  return formatSize(bytesPerSecond) + "/s";
}

export function formatTimeLeft(seconds: number | null | undefined): string {
  if (!isNumber(seconds) || seconds < 0) return "working out time left";
  if (seconds < 60) return "less than a minute left";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return `about ${minutes} min left`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `about ${hours} h left` : `about ${hours} h ${rest} min left`;
}

export function formatPlayTime(seconds: number | null | undefined): string {
  if (!isNumber(seconds) || seconds < 60) {
    return isNumber(seconds) && seconds > 0 ? "Less than a minute" : "Not played yet";
  }
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest !== 0 && hours < 100 ? `${hours} h ${rest} min` : `${hours} h`;
}

function parseTime(timestamp: string | null | undefined): Date | undefined {
  if (!timestamp) return undefined;
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? undefined : date;
}

const monthFormat = new Intl.DateTimeFormat("en-GB", { month: "short" });

function datePart(date: Date): string {
  return `${date.getDate()} ${monthFormat.format(date)} ${date.getFullYear()}`;
}

export function formatDate(timestamp: string | null | undefined): string {
  const date = parseTime(timestamp);
  return date ? datePart(date) : dash;
}

export function formatDateTime(timestamp: string | null | undefined): string {
  const date = parseTime(timestamp);
  if (!date) return dash;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${datePart(date)}, ${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function formatRelative(timestamp: string | null | undefined, now: Date = new Date()): string {
  const date = parseTime(timestamp);
  if (!date) return "never";
  const age = Math.max(0, (now.getTime() - date.getTime()) / 1000);
  if (age < 60) return "just now";
  if (age < 3600) return `${Math.floor(age / 60)} min ago`;
  if (age < 86400) return `${Math.floor(age / 3600)} h ago`;
  const days = Math.floor(age / 86400);
  if (days === 1) return "yesterday";
  if (days < 30) return `${days} days ago`;
  return datePart(date);
}

export function titleFromSlug(slug: string): string {
  const words = slug.replace(/[-_]+/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : slug;
}

export function formatMegabytes(megabytes: number | null | undefined): string {
  if (!isNumber(megabytes) || megabytes <= 0) return dash;
  if (megabytes >= 1024) return `${oneDecimal(megabytes / 1024)} GB`;
  return `${megabytes} MB`;
}
