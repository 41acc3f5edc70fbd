import { describe, expect, it } from "vitest";
import { AnswerGuard } from "./answers";

describe("AnswerGuard", () => {
  it("keeps only the newest request of each kind", () => {
    const guard = new AnswerGuard();
    const first = guard.ask("page");
    const news = guard.ask("news");
    expect(first()).toBe(true);
    const second = guard.ask("page");
    expect([first(), second(), news()]).toEqual([false, true, true]);
    // The default kind is a kind like any other.
    const plain = guard.ask();
    expect([plain(), guard.ask()(), plain(), second()]).toEqual([true, true, false, true]);
  });

  it("makes every ticket stale once the owner is gone, later ones too", () => {
    let end: (() => void) | undefined;
    const guard = new AnswerGuard((close) => (end = close));
    const given = guard.ask("page");
    expect(guard.here).toBe(true);
    end?.();
    expect([given(), guard.ask("page")(), guard.ask("other")(), guard.here]).toEqual([false, false, false, false]);
  });

  it("serves answers that arrive out of order", async () => {
    const guard = new AnswerGuard();
    const shown: string[] = [];
    const request = (text: string, delay: Promise<void>) => {
      const current = guard.ask("detail");
      return delay.then(() => current() && shown.push(text));
    };
    let releaseOld!: () => void;
    const old = request("old", new Promise((resolve) => (releaseOld = resolve)));
    await request("new", Promise.resolve());
    releaseOld();
    await old;
    expect(shown).toEqual(["new"]);
  });
});
