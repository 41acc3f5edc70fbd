// The colour theme on the root element: `data-theme` holds the resolved "light" or "dark",
// following the desktop's preference while the setting is "system", and is re-applied
// whenever the core says the settings changed.
import * as bridge from "./bridge";

const darkQuery = "(prefers-color-scheme: dark)";

export function applyTheme(theme: string, element: HTMLElement = document.documentElement): () => void {
  const query = typeof window.matchMedia === "function" ? window.matchMedia(darkQuery) : undefined;
  const mark = () => {
    element.dataset.theme = theme === "system" ? (query?.matches ? "dark" : "light") : theme;
  };
  mark();
  if (theme !== "system" || !query) return () => undefined;
  query.addEventListener("change", mark);
  return () => query.removeEventListener("change", mark);
}

/**
 * Reads the settings, applies their theme in place of the provisional one, then re-applies on
 * every "settings:changed". A failed first read rejects and leaves the provisional theme.
 */
export async function syncTheme(provisionalUndo: () => void): Promise<void> {
  let undo = () => undefined as void;
  let provisional: (() => void) | undefined = provisionalUndo;
  const step = async () => {
    undo();
    const settings = await bridge.settings.get();
    provisional?.();
    provisional = undefined;
    undo = applyTheme(settings?.theme ?? "system");
  };
  await step();
  await bridge.settings.onChanged(() => void step().catch(() => undefined));
}
