// The location-hash routes: the four screens in navigation order, reading a hash, and the links
// to game pages. Navigation state lives in the hash alone.

export type RouteId = "store" | "library" | "downloads" | "settings";

export interface RouteInfo {
  id: RouteId;
  label: string;
}

export const routes: readonly RouteInfo[] = [
  { id: "store", label: "Store" },
  { id: "library", label: "Library" },
  { id: "downloads", label: "Downloads" },
  { id: "settings", label: "Settings" },
];

export const defaultRoute: RouteInfo = routes[1];

function stripHash(hash: string): string {
  let rest = hash.startsWith("#") ? hash.slice(1) : hash;
  if (rest.startsWith("/")) rest = rest.slice(1);
  return rest;
}

/** The screen a hash shows; anything unknown shows the library. */
export function routeFromHash(hash: string): RouteInfo {
  const first = stripHash(hash).split(/[/?]/, 1)[0];
  return routes.find((r) => r.id === first) ?? defaultRoute;
}

/** The game slug under a screen's id, or undefined for the screen's list. */
export function slugFromHash(hash: string, screen: RouteId): string | undefined {
  const pieces = stripHash(hash).split("/");
  if (pieces[0] !== screen || !pieces[1]) return undefined;
  try {
    return decodeURIComponent(pieces[1]);
  } catch {
    return undefined;
  }
}

export function storeGameLink(slug: string): string {
  return "#/store/" + encodeURIComponent(slug);
}

export function libraryGameLink(slug: string): string {
  return "#/library/" + encodeURIComponent(slug);
}

/** The route at an Alt+digit position (1..4), or undefined. */
export function routeAtShortcut(key: string): RouteInfo | undefined {
  if (key.length !== 1 || key < "1" || key > "4") return undefined;
  return routes[Number(key) - 1];
}
