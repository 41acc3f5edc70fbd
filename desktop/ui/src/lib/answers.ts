// Late answers: a screen asks the core for something and may be gone, or may have asked again,
// by the time the answer arrives. An `AnswerGuard` hands each request a ticket; an answer is
// used only while its ticket is the newest of its kind and the screen is still there.

/** True while the request's answer is still wanted. */
export type Ticket = () => boolean;

export class AnswerGuard {
  #gone = false;
  #issued = 0;
  #newest = new Map<string, number>();

  /** `whenGone` registers the closing with the owner's end (a component's `onDestroy`). */
  constructor(whenGone?: (close: () => void) => void) {
    whenGone?.(() => this.close());
  }

  /** Starts a request of this kind; a later request of the same kind makes its ticket stale. */
  ask(kind = ""): Ticket {
    const ticket = ++this.#issued;
    this.#newest.set(kind, ticket);
    return () => !this.#gone && this.#newest.get(kind) === ticket;
  }

  /** Whether the owner is still there (for answers that no newer request replaces). */
  get here(): boolean {
    return !this.#gone;
  }

  /** The owner is gone: every ticket, given or to come, is stale. */
  close(): void {
    this.#gone = true;
  }
}
