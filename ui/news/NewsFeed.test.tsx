import { fireEvent, screen, within } from "@testing-library/react";
import { readFileSync } from "node:fs";
import path from "node:path";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { NewsFeed } from "./index";
import { ArticleView } from "./index";
import {
  FIVE_MINUTES,
  PanelBody,
  advance,
  fakeNewsService,
  item,
  renderWithCache,
  settle,
  tricklingBody,
} from "./testSupport";

// Class names are the style sheet's own names here, so tests can name them.
vi.mock("./NewsFeed.module.css", () => ({
  default: new Proxy({}, { get: (_target, key) => (typeof key === "string" ? key : undefined) }),
}));
vi.mock("./ArticleView.module.css", () => ({
  default: new Proxy({}, { get: (_target, key) => (typeof key === "string" ? key : undefined) }),
}));

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const skeleton = () => screen.queryByLabelText("Loading news");
const errorLine = () => screen.queryByText("Could not load news.");

describe("news feed", () => {
  test("shows the skeleton while loading, then the news; the read is a plain GET", async () => {
    const service = fakeNewsService({ "/api/news": { status: 200, body: [item(1), item(2)] } });
    const onOpen = vi.fn();
    const { container } = renderWithCache(<NewsFeed onOpenArticle={onOpen} />);

    const loading = skeleton();
    expect(loading).not.toBeNull();
    expect(loading!.querySelectorAll(".skeletonFeatured .skeletonLine")).toHaveLength(3);
    expect(loading!.querySelectorAll(".grid > .skeletonCard")).toHaveLength(3);
    expect(loading!.querySelectorAll(".skeletonCard .skeletonLine")).toHaveLength(9);

    await advance(0);
    expect(skeleton()).toBeNull();
    expect(screen.getByRole("heading", { level: 3 })).toHaveTextContent("Title 1");
    expect(screen.getByRole("heading", { level: 4 })).toHaveTextContent("Title 2");
    expect(container.querySelector(".featured .excerpt")).toHaveTextContent("Excerpt 1");
    expect(container.querySelector(".card .cardExcerpt")).toHaveTextContent("Excerpt 2");

    expect(service.requests).toHaveLength(1);
    expect(service.requests[0]!.init?.headers).toBeUndefined();
    expect(service.requests[0]!.init?.method ?? "GET").toBe("GET");
    expect(service.requests[0]!.init?.credentials).toBe("omit");
  });

  test.each([
    { count: 1, cards: 0 },
    { count: 4, cards: 3 },
    { count: 5, cards: 4 },
  ])(
    "$count items: the first is featured, $cards in the grid, in list order",
    async ({ count, cards }) => {
      const items = Array.from({ length: count }, (_, n) => item(n + 1));
      fakeNewsService({ "/api/news": { status: 200, body: items } });
      const { container } = renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
      await advance(0);

      expect(container.querySelectorAll(".featured")).toHaveLength(1);
      expect(within(container.querySelector(".featured")!).getByRole("heading")).toHaveTextContent(
        "Title 1",
      );
      const grid = container.querySelector(".grid");
      if (cards === 0) {
        expect(grid).toBeNull();
      } else {
        const titles = [...grid!.querySelectorAll(":scope > .card h4")].map((h) => h.textContent);
        expect(titles).toEqual(items.slice(1).map((i) => i.title));
      }
    },
  );

  test("an empty list draws nothing: no skeleton, no message", async () => {
    fakeNewsService({ "/api/news": { status: 200, body: [] } });
    const { container } = renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(0);
    expect(container).toBeEmptyDOMElement();
  });

  test("a click anywhere on the featured item or a card opens that item's article", async () => {
    fakeNewsService({ "/api/news": { status: 200, body: [item(1), item(2), item(3)] } });
    const onOpen = vi.fn();
    const { container } = renderWithCache(<NewsFeed onOpenArticle={onOpen} />);
    await advance(0);

    fireEvent.click(container.querySelector(".featured .featuredImage")!);
    fireEvent.click(screen.getByText("Excerpt 3"));
    fireEvent.keyDown(container.querySelectorAll(".card")[0]!, { key: "Enter" });
    expect(onOpen.mock.calls).toEqual([["item-1"], ["item-3"], ["item-2"]]);
    expect(container.querySelector(".featured")).toHaveClass("clickable");
    expect(container.querySelector(".card")).toHaveClass("clickable");
  });

  test("a list answering 500 shows the skeleton through three retries (1 s, 2 s, 4 s), then the error line", async () => {
    const service = fakeNewsService({ "/api/news": { status: 500, body: { error: "boom" } } });
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(0);
    expect(service.count("/api/news")).toBe(1);
    for (const [wait, requests] of [
      [1000, 2],
      [2000, 3],
      [3999, 3],
    ] as const) {
      await advance(wait);
      expect(service.count("/api/news")).toBe(requests);
      expect(skeleton()).not.toBeNull();
      expect(errorLine()).toBeNull();
    }
    await advance(1);
    expect(service.count("/api/news")).toBe(4);
    await settle();
    expect(skeleton()).toBeNull();
    expect(errorLine()).not.toBeNull();

    // No more tries of its own.
    await advance(10 * 60 * 1000);
    expect(service.count("/api/news")).toBe(4);
  });

  test.each([
    { what: "a body that is not JSON", answer: { status: 200, notJson: true } },
    { what: "an answer that is not a list", answer: { status: 200, body: { items: [item(1)] } } },
    { what: "a 404", answer: { status: 404, body: [item(1)] } },
  ])("$what fails like any other failure", async ({ answer }) => {
    fakeNewsService({ "/api/news": answer });
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(7000);
    await settle();
    expect(errorLine()).not.toBeNull();
  });

  test("a stale list is shown at once and refreshed; a refresh that fails in the end replaces it with the error line", async () => {
    const service = fakeNewsService({
      "/api/news": { status: 200, body: [item(1), item(2)] },
      "/api/news/item-2": { status: 200, body: item(2) },
    });
    renderWithCache(<PanelBody />);
    await advance(0);
    await advance(FIVE_MINUTES + 1000);

    service.routes["/api/news"] = { status: 503 };
    fireEvent.click(screen.getByText("Title 2"));
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    // Stale: drawn at once from the cache, refreshed in the background.
    expect(skeleton()).toBeNull();
    expect(screen.getByRole("heading", { level: 3 })).toHaveTextContent("Title 1");
    await advance(0);
    expect(service.count("/api/news")).toBe(2);

    await advance(6999);
    expect(screen.getByRole("heading", { level: 3 })).toHaveTextContent("Title 1");
    await advance(1);
    expect(service.count("/api/news")).toBe(5);
    await settle();
    expect(errorLine()).not.toBeNull();
    expect(screen.queryByRole("heading")).toBeNull();
  });

  test("a failed list with no data starts again from the skeleton when the feed is shown again", async () => {
    const service = fakeNewsService({
      "/api/news": { status: 500 },
      "/api/news/x": { status: 200, body: item(9, { slug: "x" }) },
    });
    const first = renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(7000);
    await settle();
    expect(errorLine()).not.toBeNull();
    first.unmount();

    service.routes["/api/news"] = { status: 200, body: [item(1)] };
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />, first.client);
    expect(skeleton()).not.toBeNull();
    expect(errorLine()).toBeNull();
    await settle();
    expect(service.count("/api/news")).toBe(5);
    expect(screen.getByText("Title 1")).toBeInTheDocument();
  });
});

describe("remote content is drawn as text only", () => {
  const markup =
    '<b>Bold</b> <script>window.__ran = true</script><img src="x" onerror="window.__ran = true">';

  test("titles, excerpts and article text with markup come out as their literal text", async () => {
    fakeNewsService({
      "/api/news": { status: 200, body: [item(1, { title: markup, excerpt: markup })] },
      "/api/news/item-1": {
        status: 200,
        body: item(1, { title: markup, content: `${markup}\n\n<i>two</i>` }),
      },
    });
    const { container } = renderWithCache(<PanelBody />);
    await advance(0);
    expect(screen.getByRole("heading", { level: 3 }).textContent).toBe(markup);
    expect(container.querySelector(".excerpt")!.textContent).toBe(markup);
    expect(container.querySelector("b, script, img, i")).toBeNull();

    fireEvent.click(screen.getByRole("heading", { level: 3 }));
    await advance(0);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(markup);
    const text = [...container.querySelectorAll(".text > p")].map((p) => p.textContent);
    expect(text).toEqual([markup, "<i>two</i>"]);
    expect(container.querySelector("b, script, img, i")).toBeNull();
    expect((window as { __ran?: boolean }).__ran).toBeUndefined();
  });

  test.each([
    'https://news.example/a.png") ; color: red; background: url("https://evil.example/b.png',
    "https://news.example/a.png'); color: red; x: url('",
    "https://news.example/a(1).png) no-repeat, url(https://evil.example/b.png",
    'https://news.example/a\\"b\\\\c\\',
    'https://news.example/a.png"\n);color:red;\r\n\f/*',
    "https://news.example/a b\tc\u0000d\u007fe",
  ])("a crafted picture address stays one url() and sets nothing else: %j", async (imageUrl) => {
    fakeNewsService({ "/api/news": { status: 200, body: [item(1, { image_url: imageUrl })] } });
    const { container } = renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(0);
    const picture = container.querySelector<HTMLElement>(".featuredImage")!;
    expect(picture.style.length).toBe(1);
    expect(picture.style.item(0)).toBe("background-image");
    expect(picture.style.backgroundImage).toMatch(/^url\(".*"\)$/s);
    expect(picture.style.color).toBe("");
  });
});

// The colour a stylesheet gives a class, resolved through the page palette.
function colourOf(sheet: string, className: string): string | undefined {
  const css = readFileSync(path.join(__dirname, sheet), "utf8");
  const palette = readFileSync(path.join(__dirname, "../styles/palette.css"), "utf8");
  for (const [, selectors, body] of css.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    if (!selectors!.split(",").some((s) => s.trim() === `.${className}`)) continue;
    const colour = /(?:^|;)\s*color:\s*([^;]+);/.exec(body!)?.[1]?.trim();
    if (colour === undefined) continue;
    const variable = /^var\((--[\w-]+)\)$/.exec(colour)?.[1];
    return variable ? new RegExp(`${variable}:\\s*([^;]+);`).exec(palette)?.[1] : colour;
  }
  return undefined;
}

describe("category tag", () => {
  const cases = [
    { category: "announcement", text: "ANNOUNCEMENT", colour: "#c8a96e" },
    { category: "content", text: "CONTENT", colour: "#5ec2b7" },
    { category: "patch", text: "PATCH", colour: "#5ec2b7" },
    { category: "patch_notes", text: "PATCH NOTES", colour: "#5ec2b7" },
    { category: "event", text: "EVENT", colour: "#a07fc8" },
    { category: "dev_blog_post", text: "DEV BLOG POST", colour: undefined },
    { category: "Community", text: "COMMUNITY", colour: undefined },
  ];

  test.each(cases)("$category reads $text in $colour, in the feed and the article", async (c) => {
    fakeNewsService({
      "/api/news": { status: 200, body: [item(1, { category: c.category })] },
      "/api/news/item-1": { status: 200, body: item(1, { category: c.category }) },
    });
    const feed = renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    const article = renderWithCache(<ArticleView slug="item-1" onBack={() => {}} />);
    await advance(0);
    for (const [view, sheet] of [
      [feed.container, "./NewsFeed.module.css"],
      [article.container, "./ArticleView.module.css"],
    ] as const) {
      const tag = view.querySelector(".tag")!;
      expect(tag.textContent).toBe(c.text);
      const colourClasses = [...tag.classList].filter((name) => name !== "tag");
      expect(colourClasses.map((name) => colourOf(sheet, name))).toEqual(
        c.colour ? [c.colour] : [],
      );
      // Unknown categories take the surrounding text colour; the border follows the text.
      expect(colourOf(sheet, "tag")).toBeUndefined();
      expect(readFileSync(path.join(__dirname, sheet), "utf8")).toMatch(
        /\.tag \{[^}]*border: 0\.0625rem solid currentColor;/,
      );
    }
  });
});

describe("answers that would cost too much", () => {
  test.each([
    { what: "that never answers", answer: { status: 200, hang: true } },
    {
      what: "that sends its headers, then a byte a second",
      answer: { status: 200, text: tricklingBody() },
    },
  ])("a read $what gives up after 30 s and counts as a failed try", async ({ answer }) => {
    const service = fakeNewsService({ "/api/news": answer });
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(29_999);
    expect(service.count("/api/news")).toBe(1);
    expect(skeleton()).not.toBeNull();
    // The first retry comes 1 s after the first try gave up; then 2 s, 4 s.
    await advance(1 + 1000);
    expect(service.count("/api/news")).toBe(2);
    await advance(30_000 + 2000 + 30_000 + 4000 + 30_000 - 1);
    expect(service.count("/api/news")).toBe(4);
    expect(errorLine()).toBeNull();
    await advance(1);
    await settle();
    expect(errorLine()).not.toBeNull();
  });

  const over = 2 * 1024 * 1024 + 1;
  test.each([
    {
      what: "that says so",
      answer: { status: 200, text: "[]", headers: { "Content-Length": String(over) } },
    },
    {
      what: "that does not say so",
      answer: { status: 200, text: "[" + " ".repeat(over - 2) + "]" },
    },
  ])("an answer over 2 MB $what fails like any other bad answer", async ({ answer }) => {
    fakeNewsService({ "/api/news": answer });
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(7000);
    await settle();
    expect(errorLine()).not.toBeNull();
  });

  test.each([
    { what: "a refused answer", status: 500, headers: {} as Record<string, string> },
    {
      what: "an answer that says it is over 2 MB",
      status: 200,
      headers: { "Content-Length": "9999999" },
    },
  ])("$what is not read on", async ({ status, headers }) => {
    const cancelled = vi.fn();
    fakeNewsService({ "/api/news": { status, headers, text: tricklingBody(cancelled) } });
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(0);
    expect(cancelled).toHaveBeenCalledOnce();
  });

  test("characters split across the chunks of an answer are read whole", async () => {
    const bytes = new TextEncoder().encode(JSON.stringify([item(1, { title: "Fête 🎉 à Tolmo" })]));
    const body = () =>
      new ReadableStream<Uint8Array>({
        start(controller) {
          // One byte at a time: every multi-byte character is cut.
          for (const byte of bytes) controller.enqueue(new Uint8Array([byte]));
          controller.close();
        },
      });
    fakeNewsService({ "/api/news": { status: 200, text: body } });
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await settle();
    expect(screen.getByRole("heading", { level: 3 })).toHaveTextContent("Fête 🎉 à Tolmo");
  });

  test("a list of 10,000 items shows its first 50: the featured one and 49 cards", async () => {
    const items = Array.from({ length: 10_000 }, (_, n) => ({
      id: n,
      slug: `s${n}`,
      title: `T${n}`,
    }));
    fakeNewsService({ "/api/news": { status: 200, body: items } });
    const { container } = renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(0);
    expect(screen.getByRole("heading", { level: 3 })).toHaveTextContent("T0");
    const cards = [...container.querySelectorAll(".card h4")].map((h) => h.textContent);
    expect(cards).toEqual(items.slice(1, 50).map((i) => i.title));
  });

  test("long titles and excerpts are cut where the feed stops drawing them", async () => {
    const title = "T".repeat(5000);
    const excerpt = "E".repeat(5000);
    fakeNewsService({ "/api/news": { status: 200, body: [item(1, { title, excerpt })] } });
    const { container } = renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(0);
    expect(container.querySelector("h3")!.textContent).toBe(title.slice(0, 300));
    expect(container.querySelector(".excerpt")!.textContent).toBe(excerpt.slice(0, 1000));
  });
});

describe("items the service did not form well", () => {
  test("an item that cannot be read, such as one with an id nested 1,000,000 deep, is left out", async () => {
    const deep = "[".repeat(1_000_000) + "]".repeat(1_000_000);
    const text = `[${JSON.stringify(item(1))},{"id":${deep},"slug":"deep","title":"Deep"},${JSON.stringify(item(2))}]`;
    fakeNewsService({ "/api/news": { status: 200, text } });
    const { container } = renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(0);
    const titles = [...container.querySelectorAll("h3, h4")].map((h) => h.textContent);
    expect(titles).toEqual(["Title 1", "Title 2"]);
  }, 20_000);

  test("values that are not objects or have no slug are left out; missing texts, category and date draw nothing", async () => {
    fakeNewsService({
      "/api/news": {
        status: 200,
        body: [
          null,
          "text",
          42,
          [item(7)],
          { id: 8, title: "no slug" },
          { id: 1, slug: "bare" },
          item(2, { published_at: "last Tuesday", category: 7, image_url: null }),
          item(3, { published_at: "2025-02-30T10:00:00Z" }),
        ],
      },
    });
    const { container } = renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(0);

    const featured = container.querySelector(".featured")!;
    expect(within(featured as HTMLElement).getByRole("heading", { level: 3 }).textContent).toBe("");
    expect(featured.querySelector(".tag, .date")).toBeNull();
    expect(featured.querySelector<HTMLElement>(".featuredImage")!.style.length).toBe(0);

    const cards = [...container.querySelectorAll(".card")];
    expect(cards.map((c) => c.querySelector("h4")!.textContent)).toEqual(["Title 2", "Title 3"]);
    expect(cards.map((c) => c.querySelector(".date"))).toEqual([null, null]);
    expect(cards[0]!.querySelector(".tag")).toBeNull();
  });
});
