// The generated placeholder of a game picture: the title's initials on one of four gradients
// chosen by a hash of the title, so one title always looks the same.

export function initials(title: string): string {
  return title
    .split(/\s+/)
    .filter((word) => word !== "")
    .slice(0, 2)
    .map((word) => String.fromCodePoint(word.codePointAt(0) ?? 32).toUpperCase())
    .join("");
}

export function gradientIndex(title: string): number {
  let h = 7;
  for (const character of title) h = (Math.imul(h, 31) + character.charCodeAt(0)) >>> 0;
  return h % 4;
}
