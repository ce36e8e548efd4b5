import { fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { ArticleView } from "./index";
import {
  FIVE_MINUTES,
  advance,
  fakeNewsService,
  item,
  renderWithCache,
  settle,
} from "./testSupport";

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

test("the bar's Back button, with its arrow, calls onBack", async () => {
  fakeNewsService({ "/api/news/item-1": { status: 200, body: item(1) } });
  const onBack = vi.fn();
  const { container } = renderWithCache(<ArticleView slug="item-1" onBack={onBack} />);
  const back = screen.getByRole("button", { name: "Back" });
  expect(back.parentElement).toHaveClass("bar");
  expect(back.querySelector("svg path")).toHaveAttribute(
    "d",
    "M20 11H7.83l5.59-5.59L12 4l-8 8 8 8 1.41-1.41L7.83 13H20v-2z",
  );
  fireEvent.click(back);
  expect(onBack).toHaveBeenCalledOnce();
  expect(container.querySelector(".wrapper > .bar + .scroll")).not.toBeNull();
});

test("while loading: the hero block and three groups of bars", async () => {
  fakeNewsService({ "/api/news/item-1": { status: 200, body: item(1) } });
  renderWithCache(<ArticleView slug="item-1" onBack={() => {}} />);
  const loading = screen.getByLabelText("Loading article");
  expect(loading.querySelector(".skeletonHero")).not.toBeNull();
  const groups = [...loading.querySelectorAll(".skeletonBody > .skeletonParagraph")].map((group) =>
    [...group.children].map((bar) => bar.className),
  );
  const full = "skeletonLine";
  const mid = "skeletonLine skeletonLineMid";
  const short = "skeletonLine skeletonLineShort";
  expect(groups).toEqual([
    [full, full, mid],
    [full, full, short],
    [full, mid],
  ]);
  await settle();
  expect(screen.queryByLabelText("Loading article")).toBeNull();
});

test("the hero holds tag, title and date; the text is cut at blank lines into plain paragraphs", async () => {
  const service = fakeNewsService({
    "/api/news/a%20b/c": {
      status: 200,
      body: item(4, {
        slug: "a b/c",
        category: "patch_notes",
        content: "First line\nsame paragraph\n\nSecond\n\n\nThird starts with a newline",
        published_at: "2025-03-05T12:00:00Z",
      }),
    },
  });
  const { container } = renderWithCache(<ArticleView slug="a b/c" onBack={() => {}} />);
  await settle();
  // The slug goes into the address as it came (the browser's own URL rules aside).
  expect(service.requests[0]!.path).toBe("/api/news/a%20b/c");

  const hero = container.querySelector<HTMLElement>(".hero")!;
  expect(hero.style.backgroundImage).toBe(
    'url("/news-picture?url=https%3A%2F%2Fnews.example%2Fpictures%2F4.png")',
  );
  expect(hero.querySelector(".heroOverlay > .heroLeft > .tag + h1.title")).not.toBeNull();
  expect(hero.querySelector(".tag")).toHaveTextContent("PATCH NOTES");
  expect(hero.querySelector(".heroOverlay > .date")).toHaveTextContent("5 March 2025");
  const text = [...container.querySelectorAll(".body > .text > p")].map((p) => p.textContent);
  expect(text).toEqual(["First line\nsame paragraph", "Second", "\nThird starts with a newline"]);
});

test("a failed read shows its line; with older content cached, the line stands above it", async () => {
  const service = fakeNewsService({ "/api/news/item-1": { status: 500 } });
  const first = renderWithCache(<ArticleView slug="item-1" onBack={() => {}} />);
  await advance(7000);
  await settle();
  expect(service.count("/api/news/item-1")).toBe(4);
  expect(screen.getByText("Could not load article.")).toBeInTheDocument();
  expect(first.container.querySelector(".hero")).toBeNull();
  first.unmount();

  // Shown again: from the loading state, and this time the read succeeds.
  service.routes["/api/news/item-1"] = { status: 200, body: item(1) };
  const second = renderWithCache(<ArticleView slug="item-1" onBack={() => {}} />, first.client);
  expect(screen.getByLabelText("Loading article")).toBeInTheDocument();
  await settle();
  await advance(FIVE_MINUTES + 1000);
  second.unmount();

  // Stale and the refresh fails: the error line above the cached article.
  service.routes["/api/news/item-1"] = { status: 502 };
  const third = renderWithCache(<ArticleView slug="item-1" onBack={() => {}} />, first.client);
  await advance(7000);
  await settle();
  const scroll = third.container.querySelector(".scroll")!;
  expect([...scroll.children].map((child) => child.className)).toEqual(["status", "hero", "body"]);
  expect(scroll.firstElementChild).toHaveTextContent("Could not load article.");
});

test("an answer that is not an object fails; one without a slug is still the article asked for", async () => {
  const service = fakeNewsService({
    "/api/news/list": { status: 200, body: [item(1)] },
    "/api/news/bare": { status: 200, body: { title: "Bare" } },
  });
  renderWithCache(<ArticleView slug="list" onBack={() => {}} />);
  renderWithCache(<ArticleView slug="bare" onBack={() => {}} />);
  await advance(7000);
  await settle();
  expect(service.count("/api/news/list")).toBe(4);
  expect(screen.getByText("Could not load article.")).toBeInTheDocument();
  expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Bare");
});

test("a very long article is drawn in part, and the view says so", async () => {
  // 1.3 MB.
  const content = Array.from({ length: 200_000 }, (_, n) => String(n)).join("\n\n");
  fakeNewsService({ "/api/news/item-1": { status: 200, body: item(1, { content }) } });
  const { container } = renderWithCache(<ArticleView slug="item-1" onBack={() => {}} />);
  await settle();
  const drawn = [...container.querySelectorAll(".text > p")].map((p) => p.textContent);
  expect(drawn).toHaveLength(300);
  expect(drawn.at(-1)).toBe("299");
  expect(screen.getByText("This article is too long to show in full here.")).toHaveClass(
    "shortened",
  );
});

test("an article answer over 2 MB fails like any other bad answer", async () => {
  const content = "x".repeat(2 * 1024 * 1024);
  fakeNewsService({ "/api/news/item-1": { status: 200, body: item(1, { content }) } });
  renderWithCache(<ArticleView slug="item-1" onBack={() => {}} />);
  await advance(7000);
  await settle();
  expect(screen.getByText("Could not load article.")).toBeInTheDocument();
});

test("an article's id is not read: one nested too deep to write still opens", async () => {
  const deep = "[".repeat(1_000_000) + "]".repeat(1_000_000);
  fakeNewsService({
    "/api/news/deep": { status: 200, text: `{"id":${deep},"slug":"deep","title":"Deep"}` },
  });
  renderWithCache(<ArticleView slug="deep" onBack={() => {}} />);
  await settle();
  expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Deep");
}, 20_000);
