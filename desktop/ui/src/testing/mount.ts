// Mounting components in happy-dom for tests, with the shared page state reset between them.
import { flushSync, mount, unmount, type Component } from "svelte";
import { store } from "../lib/store.svelte";
import { toasts } from "../lib/toasts.svelte";
import { FakeCore } from "./fake-core";

const mounted: Record<string, unknown>[] = [];

export function render<P extends Record<string, unknown>>(component: Component<P>, props?: P): HTMLElement {
  const target = document.createElement("div");
  document.body.append(target);
  mounted.push(mount(component, { target, props: props ?? ({} as P) }));
  flushSync();
  return target;
}

/** Lets pending answers, the refreshes they start and the resulting renders settle. */
export async function settle(): Promise<void> {
  for (let round = 0; round < 5; round++) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    flushSync();
  }
}

export async function freshPage(): Promise<FakeCore> {
  for (const component of mounted.splice(0)) unmount(component);
  document.body.replaceChildren();
  await store.reset();
  toasts.clear();
  return new FakeCore().install();
}

export function button(root: ParentNode, name: string | RegExp): HTMLButtonElement {
  const found = [...root.querySelectorAll("button")].find((b) =>
    typeof name === "string" ? b.textContent?.trim() === name : name.test(b.textContent ?? ""),
  );
  if (!found) throw new Error(`no button ${name}`);
  return found;
}

export function toastTexts(): string[] {
  return toasts.items.map((t) => `${t.kind}: ${t.text}`);
}
