import { flushSync } from "svelte";
import { beforeEach, describe, expect, it } from "vitest";
import { store } from "../lib/store.svelte";
import type * as T from "../lib/types";
import type { FakeCore } from "../testing/fake-core";
import { button, freshPage, render, settle, toastTexts } from "../testing/mount";
import StoreGamePage from "./StoreGamePage.svelte";
import StorePage from "./StorePage.svelte";

let core: FakeCore;
beforeEach(async () => {
  core = await freshPage();
});

const summary = (slug: string, title: string): T.GameSummary => ({
  id: `g-${slug}`,
  slug,
  title,
  short: "A game.",
  capsuleUrl: null,
  iconUrl: null,
  platforms: ["macos-arm64", "macos-x64", "linux-x64"],
  price: { model: "free", display: "Free" },
  releasedAt: null,
});

const titles = (root: HTMLElement) => [...root.querySelectorAll("[aria-label=Games] h2")].map((h) => h.textContent);

describe("StorePage", () => {
  it("pages on request and shows the problem box alone when a page fails", async () => {
    const pages: Record<string, unknown> = {
      first: { data: { items: [summary("a", "Alpha")], nextCursor: "c1" }, offline: false, cachedAt: null },
      c1: { data: { items: [summary("b", "Beta")], nextCursor: "c2" }, offline: false, cachedAt: null },
    };
    core.script("plugin:account|store_games", (a) => {
      const page = pages[(a.cursor as string) ?? "first"];
      if (!page) throw { code: "network", message: "network: reset" };
      return page;
    });
    const root = render(StorePage);
    await settle();
    expect(titles(root)).toEqual(["Alpha"]);
    expect(root.querySelector(".platforms")?.textContent).toBe("macOS · Linux");
    button(root, "Show more games").click();
    await settle();
    expect(titles(root)).toEqual(["Alpha", "Beta"]);
    button(root, "Show more games").click();
    await settle();
    expect(core.callsOf("plugin:account|store_games")).toEqual([{ cursor: null }, { cursor: "c1" }, { cursor: "c2" }]);
    expect(root.querySelector("[role=alert]")?.textContent).toContain("Couldn't load the store. network: reset");
    expect(titles(root)).toEqual([]);
    button(root, "Try again").click();
    await settle();
    expect(titles(root)).toEqual(["Alpha"]);
  });

  it.each<[string, unknown, string, boolean]>([
    ["saved copy without a time", { data: { items: [], nextCursor: null }, offline: true, cachedAt: null }, "You're offline: this is the store as this computer saw it.", true],
    ["empty from the server", { data: { items: [], nextCursor: null }, offline: false, cachedAt: null }, "No games in the store yet. Check back soon.", false],
  ])("%s", async (_name, answer, text, noted) => {
    core.script("plugin:account|store_games", () => answer);
    const root = render(StorePage);
    await settle();
    expect(root.textContent).toContain(text);
    expect(root.textContent?.includes("You're offline")).toBe(noted);
  });

  it("says the fallback sentence for a failure without a message", async () => {
    core.script("plugin:account|store_games", () => {
      throw null;
    });
    core.script("plugin:account|game", () => {
      throw "";
    });
    const list = render(StorePage);
    const game = render(StoreGamePage, { slug: "orbit-racer" });
    await settle();
    expect(list.querySelector("[role=alert] p")?.textContent?.trim()).toBe("Couldn't load the store. Something went wrong. Try again.");
    expect(game.querySelector("[role=alert] p")?.textContent?.trim()).toBe("Couldn't load this game. Something went wrong. Try again.");
  });

  it("offers no retry in offline mode without a saved store", async () => {
    core.status = { ...core.status, offlineMode: true, online: false };
    await store.refreshStatus();
    core.script("plugin:account|store_games", () => {
      throw { code: "offline-not-cached", message: "x" };
    });
    const root = render(StorePage);
    await settle();
    expect(root.querySelector("[role=alert]")?.textContent?.trim()).toBe(
      "The store needs a connection the first time you open it. Your installed games still play.",
    );
    expect(root.querySelector("button")).toBeNull();
  });
});

function detail(fields: Partial<T.GameDetail> = {}): T.GameDetail {
  return {
    id: "g-new",
    slug: "new-game",
    title: "New Game",
    short: "Fresh.",
    descriptionMd: "Hello.",
    media: [],
    ageRating: { system: "PEGI", rating: 12, descriptors: [] },
    systemRequirements: {},
    platforms: ["linux-x64"],
    price: { model: "free", display: "Free" },
    releasedAt: null,
    cloudSaves: { enabled: false, unity: null, platforms: {} },
    ...fields,
  };
}

describe("StoreGamePage", () => {
  async function page(d: T.GameDetail, slug = d.slug) {
    core.script("plugin:account|game", () => ({ data: d, offline: false, cachedAt: null }));
    store.start();
    await settle();
    const root = render(StoreGamePage, { slug });
    await settle();
    return root;
  }

  it("claims a free game and then offers Install", async () => {
    const root = await page(detail());
    core.script("plugin:account|claim", () => {
      core.library.data.items.push({ ...core.library.data.items[0], game: { ...core.library.data.items[0].game, slug: "new-game", title: "New Game" } });
      return { game: { id: "g-new", slug: "new-game", title: "New Game" } };
    });
    button(root, "Claim free game").click();
    await settle();
    expect(toastTexts()).toEqual(["success: New Game is in your library."]);
    expect(button(root, "Install").disabled).toBe(false);
    expect(root.querySelector(".price")?.textContent).toBe("In your library");
    expect([...root.querySelectorAll("dt")].find((d) => d.textContent === "Cloud saves")?.nextElementSibling?.textContent).toBe("No");
    expect(root.textContent).not.toContain("Released");
  });

  it("never offers to sign in for a game that is not on sale", async () => {
    core.status = { ...core.status, signedIn: false, person: null };
    const root = await page(detail({ price: { model: "test-paid", display: "£5" } }));
    expect(button(root, "Not on sale yet").disabled).toBe(true);
    expect(() => button(root, "Sign in to claim")).toThrow();
  });

  it("says there is no build for Linux and keeps a paid game off sale", async () => {
    const root = await page(detail({ platforms: ["windows-x64"], price: { model: "test-paid", display: "£5" } }));
    expect(button(root, "Not on sale yet").disabled).toBe(true);
    expect(root.textContent).toContain("There's no build for Linux yet.");
    const badge = root.querySelector("[role=img]")!;
    expect(badge.getAttribute("aria-label")).toBe("PEGI 12: suitable for ages 12 and over");
    expect(badge.className).toContain("amber");
  });

  it("selects requirement tabs with the arrow keys and formats megabytes", async () => {
    const req = (memoryMb: number, gpu: string): T.Requirements => ({ os: "Any", cpu: "2 cores", memoryMb, gpu, storageMb: 1536 });
    const root = await page(
      detail({
        systemRequirements: {
          "linux-x64": { minimum: req(6144, ""), recommended: req(8192, "GTX") },
          "windows-x64": { minimum: req(512, "x"), recommended: req(0, "y") },
        },
      }),
    );
    const tabs = [...root.querySelectorAll<HTMLButtonElement>("[role=tab]")];
    expect(tabs.map((t) => t.textContent)).toEqual(["Windows", "LinuxThis computer"]);
    expect(tabs.map((t) => t.getAttribute("aria-selected"))).toEqual(["false", "true"]);
    const cells = () => [...root.querySelectorAll("[role=tabpanel] tbody tr")].map((r) => [...r.children].map((c) => c.textContent).join(" "));
    expect(cells()).toContain("Memory 6 GB 8 GB");
    expect(cells()).toContain("Graphics — GTX");
    expect(cells()).toContain("Storage 1.5 GB 1.5 GB");
    tabs[1].focus();
    tabs[1].dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }));
    flushSync();
    expect(tabs[0].getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(tabs[0]);
    expect(cells()).toContain("Memory 512 MB —");
  });

  it("falls back to the browser when the trailer can't play", async () => {
    const trailer: T.Media = { id: "t", kind: "trailer", url: "https://cdn.example.test/t.mp4", altText: "", captionsUrl: null };
    const root = await page(detail({ media: [trailer, { ...trailer, id: "t2" }] }));
    expect(root.querySelectorAll("video")).toHaveLength(1);
    expect(root.querySelector("figcaption")?.textContent).toBe("New Game trailer");
    root.querySelector("video")!.dispatchEvent(new Event("error"));
    flushSync();
    expect(root.textContent).toContain("The trailer can't play inside the launcher.");
    button(root, "Watch in your browser").click();
    await settle();
    expect(core.opened).toEqual(["https://cdn.example.test/t.mp4"]);
  });

  it("opens store news without marking anything read", async () => {
    core.script("plugin:account|news", () => ({
      data: { items: [{ id: "p1", gameId: "g", title: "Launch", bodyMd: "We launched.", publishedAt: null }] },
      offline: false,
      cachedAt: null,
    }));
    const root = await page(detail());
    const post = button(root, /Launch/);
    expect(post.textContent).not.toContain("Unread:");
    post.click();
    flushSync();
    expect(document.getElementById(post.getAttribute("aria-controls")!)?.textContent).toContain("We launched.");
    post.click();
    flushSync();
    expect(post.getAttribute("aria-expanded")).toBe("false");
  });

  it.each<[string, string, string]>([
    ["offline-not-cached", "x", "This page needs a connection the first time you open it."],
    ["not-found", "x", "This game isn't in the store any more."],
    ["server", "Down.", "Couldn't load this game. Down."],
  ])("explains a failed load: %s", async (code, message, text) => {
    core.script("plugin:account|game", () => {
      throw { code, message };
    });
    const root = render(StoreGamePage, { slug: "x" });
    await settle();
    expect(root.querySelector("[role=alert] p")?.textContent?.trim()).toBe(text);
  });
});
