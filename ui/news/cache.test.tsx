// How the news views use the page-wide cache: sharing, freshness, dropping,
// and holding requests back while the window is hidden or the network down.
import { fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { createQueryClient, retryDelay } from "../queryClient";
import { NewsFeed } from "./index";
import {
  FIVE_MINUTES,
  PanelBody,
  advance,
  fakeNewsService,
  item,
  renderWithCache,
  setNetwork,
  setWindowHidden,
  settle,
} from "./testSupport";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  setWindowHidden(false);
  setNetwork(true);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const feedSkeleton = () => screen.queryByLabelText("Loading news");
const articleSkeleton = () => screen.queryByLabelText("Loading article");

function newsService() {
  return fakeNewsService({
    "/api/news": { status: 200, body: [item(1), item(2)] },
    "/api/news/item-2": { status: 200, body: item(2, { content: "Full text of two." }) },
  });
}

test("retries wait 1 s, 2 s, 4 s and so on, never more than 30 s", () => {
  expect([0, 1, 2, 3, 4, 5, 6].map(retryDelay)).toEqual([
    1000, 2000, 4000, 8000, 16000, 30000, 30000,
  ]);
});

describe("back and forth", () => {
  test("within five minutes an article and the list are drawn at once, without a request or a skeleton", async () => {
    const service = newsService();
    renderWithCache(<PanelBody />);
    await settle();

    fireEvent.click(screen.getByText("Title 2"));
    expect(articleSkeleton()).not.toBeNull();
    await settle();
    expect(screen.getByText("Full text of two.")).toBeInTheDocument();

    for (let round = 0; round < 3; round++) {
      await advance(60_000);
      fireEvent.click(screen.getByRole("button", { name: "Back" }));
      expect(feedSkeleton()).toBeNull();
      expect(screen.getByRole("heading", { level: 3 })).toHaveTextContent("Title 1");
      fireEvent.click(screen.getByText("Title 2"));
      expect(articleSkeleton()).toBeNull();
      expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Title 2");
      await settle();
    }
    expect(service.count("/api/news")).toBe(1);
    expect(service.count("/api/news/item-2")).toBe(1);
  });

  test("after five minutes an article is drawn at once from the cache and refreshed behind it", async () => {
    const service = newsService();
    renderWithCache(<PanelBody />);
    await settle();
    fireEvent.click(screen.getByText("Title 2"));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));

    await advance(FIVE_MINUTES - 2000); // the feed stays on screen: the article entry is kept
    service.routes["/api/news/item-2"] = {
      status: 200,
      body: item(2, { content: "Corrected text." }),
    };
    fireEvent.click(screen.getByText("Title 2"));
    expect(articleSkeleton()).toBeNull();
    expect(screen.getByText("Full text of two.")).toBeInTheDocument();
    await advance(0);
    expect(service.count("/api/news/item-2")).toBe(1); // still fresh

    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await advance(3000);
    fireEvent.click(screen.getByText("Title 2"));
    expect(screen.getByText("Full text of two.")).toBeInTheDocument();
    await settle();
    expect(service.count("/api/news/item-2")).toBe(2);
    expect(screen.getByText("Corrected text.")).toBeInTheDocument();
  });

  test("an entry no view uses is dropped five minutes after the last one let go", async () => {
    const service = newsService();
    renderWithCache(<PanelBody />);
    await settle();
    fireEvent.click(screen.getByText("Title 2"));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));

    await advance(FIVE_MINUTES + 1000);
    fireEvent.click(screen.getByText("Title 2"));
    expect(articleSkeleton()).not.toBeNull();
    await settle();
    expect(service.count("/api/news/item-2")).toBe(2);
  });

  test("one request at a time per entry, however many views use it; no polling", async () => {
    const service = newsService();
    const { client } = renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />, client);
    await settle();
    expect(service.count("/api/news")).toBe(1);
    await advance(60 * 60 * 1000);
    expect(service.count("/api/news")).toBe(1);
  });
});

describe("refresh triggers", () => {
  test("stale news on screen is refreshed when the window is shown again and when the network comes back", async () => {
    const service = newsService();
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await settle();

    // Fresh: showing the window again asks for nothing.
    setWindowHidden(true);
    setWindowHidden(false);
    await settle();
    expect(service.count("/api/news")).toBe(1);

    await advance(FIVE_MINUTES);
    setWindowHidden(true);
    await advance(1000);
    expect(service.count("/api/news")).toBe(1);
    setWindowHidden(false);
    await settle();
    expect(service.count("/api/news")).toBe(2);

    await advance(FIVE_MINUTES);
    setNetwork(false);
    await advance(1000);
    setNetwork(true);
    await settle();
    expect(service.count("/api/news")).toBe(3);
  });
});

describe("hidden window and no network", () => {
  test("while the window is hidden, retries wait; they go on when it is shown", async () => {
    const service = fakeNewsService({ "/api/news": { status: 500 } });
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await settle();
    expect(service.count("/api/news")).toBe(1);

    setWindowHidden(true);
    await advance(10 * 60 * 1000);
    expect(service.count("/api/news")).toBe(1);

    setWindowHidden(false);
    await settle();
    expect(service.count("/api/news")).toBe(2);
    await advance(2000);
    await advance(4000);
    expect(service.count("/api/news")).toBe(4);
    await settle();
    expect(screen.getByText("Could not load news.")).toBeInTheDocument();
  });

  test("a first request starts even while the window is hidden", async () => {
    setWindowHidden(true);
    const service = newsService();
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await settle();
    expect(service.count("/api/news")).toBe(1);
  });

  test("without network nothing starts and nothing is drawn; the read starts when the network is back", async () => {
    const service = newsService();
    const client = createQueryClient();
    setNetwork(false);
    const { container } = renderWithCache(<NewsFeed onOpenArticle={() => {}} />, client);
    await advance(10 * 60 * 1000);
    expect(service.count("/api/news")).toBe(0);
    expect(container).toBeEmptyDOMElement();

    setNetwork(true);
    await advance(0);
    expect(service.count("/api/news")).toBe(1);
    await settle();
    expect(screen.getByRole("heading", { level: 3 })).toHaveTextContent("Title 1");
  });

  test("a page that loads without network holds its reads until the network is reported back", async () => {
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    const service = newsService();
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await advance(60_000);
    expect(service.count("/api/news")).toBe(0);
    setNetwork(true);
    await settle();
    expect(service.count("/api/news")).toBe(1);
  });

  test("without network, retries wait; they go on when the network is back", async () => {
    const service = fakeNewsService({ "/api/news": { status: 500 } });
    renderWithCache(<NewsFeed onOpenArticle={() => {}} />);
    await settle();
    setNetwork(false);
    await advance(10 * 60 * 1000);
    expect(service.count("/api/news")).toBe(1);

    service.routes["/api/news"] = { status: 200, body: [item(1)] };
    setNetwork(true);
    await settle();
    expect(service.count("/api/news")).toBe(2);
    expect(screen.getByRole("heading", { level: 3 })).toHaveTextContent("Title 1");
  });
});
