// The page's one toast queue: short messages shown by ToastHost. Errors stay until dismissed;
// other kinds leave after their timeout. A message already showing is not shown twice (a
// command's refusal and the event it also sends say the same thing).

export type ToastKind = "info" | "success" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export type TimerStart = (run: () => void, ms: number) => void;

export class ToastQueue {
  items = $state<Toast[]>([]);
  #nextId = 1;
  #startTimer: TimerStart;

  constructor(startTimer: TimerStart = (run, ms) => void setTimeout(run, ms)) {
    this.#startTimer = startTimer;
  }

  push(text: string, kind: ToastKind = "info", timeoutMs = 5000): number {
    const shown = this.items.find((t) => t.kind === kind && t.text === text);
    if (shown) return shown.id;
    const id = this.#nextId++;
    this.items.push({ id, kind, text });
    if (kind !== "error" && timeoutMs > 0) this.#startTimer(() => this.dismiss(id), timeoutMs);
    return id;
  }

  dismiss(id: number): void {
    const at = this.items.findIndex((t) => t.id === id);
    if (at >= 0) this.items.splice(at, 1);
  }

  clear(): void {
    this.items.length = 0;
  }
}

export const toasts = new ToastQueue();
