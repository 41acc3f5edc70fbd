// The page's one toast queue: short messages shown by ToastHost. Errors stay until dismissed;
// other kinds leave after their timeout. A message already showing is not shown twice (a
// command's refusal and the event it also sends say the same thing). A toast may name what it
// is about, so that it leaves when that is settled (a save conflict's choice made).

export type ToastKind = "info" | "success" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  about?: string;
}

export type TimerStart = (run: () => void, ms: number) => void;

export class ToastQueue {
  items = $state<Toast[]>([]);
  #nextId = 1;
  #startTimer: TimerStart;

  constructor(startTimer: TimerStart = (run, ms) => void setTimeout(run, ms)) {
    this.#startTimer = startTimer;
  }

  push(text: string, kind: ToastKind = "info", timeoutMs = 5000, about?: string): number {
    const shown = this.items.find((t) => t.kind === kind && t.text === text);
    if (shown) {
      shown.about ??= about;
      return shown.id;
    }
    const id = this.#nextId++;
    this.items.push(about === undefined ? { id, kind, text } : { id, kind, text, about });
    if (kind !== "error" && timeoutMs > 0) this.#startTimer(() => this.dismiss(id), timeoutMs);
    return id;
  }

  dismiss(id: number): void {
    const at = this.items.findIndex((t) => t.id === id);
    if (at >= 0) this.items.splice(at, 1);
  }

  /** Dismisses every toast about `about`. */
  dismissAbout(about: string): void {
    for (let at = this.items.length - 1; at >= 0; at--) {
      if (this.items[at].about === about) this.items.splice(at, 1);
    }
  }

  clear(): void {
    this.items.length = 0;
  }
}

export const toasts = new ToastQueue();
