// Helpers for the news tests: a scripted news service behind the page's
// fetch, the page-wide cache around a view, and a stand-in for the game
// panel's body that switches between the feed and one article.
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { act, render } from "@testing-library/react";
import { useState, type ReactElement } from "react";
import { vi } from "vitest";
import { createQueryClient } from "../queryClient";
import { ArticleView, NewsFeed } from "./index";

// `text` is sent as the body as it is; `body` as JSON; `notJson` sends a
// page of markup. `hang` never answers, but gives up when the read is
// aborted, as a real request does.
export type Answer = {
  status: number;
  body?: unknown;
  notJson?: boolean;
  text?: string | (() => ReadableStream<Uint8Array>);
  headers?: Record<string, string>;
  hang?: boolean;
};

const NULL_BODY_STATUSES = [204, 205, 304];

function toResponse(answer: Answer): Response {
  let body: BodyInit | null =
    answer.text !== undefined
      ? typeof answer.text === "string"
        ? answer.text
        : answer.text()
      : answer.notJson
        ? "<html>Not JSON</html>"
        : answer.body === undefined
          ? ""
          : JSON.stringify(answer.body);
  if (NULL_BODY_STATUSES.includes(answer.status)) body = null;
  return new Response(body, { status: answer.status, headers: answer.headers });
}

// Answers by path; an unknown path gets 404. Every request is recorded.
export function fakeNewsService(routes: Record<string, Answer>) {
  const requests: { path: string; init: RequestInit | undefined }[] = [];
  const stub = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const path = new URL(String(input)).pathname;
    requests.push({ path, init });
    const answer = routes[path] ?? { status: 404, body: { error: "Not found." } };
    if (answer.hang) {
      return new Promise<Response>((_resolve, reject) => {
        init?.signal?.addEventListener("abort", () =>
          reject(new DOMException("The operation was aborted.", "AbortError")),
        );
      });
    }
    const response = toResponse(answer);
    // As a real read does, an abort gives up a body nobody reads yet.
    init?.signal?.addEventListener("abort", () => {
      if (response.body !== null && !response.body.locked) void response.body.cancel();
    });
    return response;
  });
  vi.stubGlobal("fetch", stub);
  return {
    routes,
    requests,
    count: (path: string) => requests.filter((r) => r.path === path).length,
  };
}

// A body that sends one byte a second for ever, after the headers.
// `onCancel` hears when the reader gives it up.
export function tricklingBody(onCancel = () => {}): () => ReadableStream<Uint8Array> {
  return () => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    return new ReadableStream<Uint8Array>({
      pull: (controller) =>
        new Promise<void>((resolve) => {
          timer = setTimeout(() => {
            controller.enqueue(new Uint8Array([0x20]));
            resolve();
          }, 1000);
        }),
      cancel: () => {
        clearTimeout(timer);
        onCancel();
      },
    });
  };
}

export function renderWithCache(ui: ReactElement, client: QueryClient = createQueryClient()) {
  const result = render(<QueryClientProvider client={client}>{ui}</QueryClientProvider>);
  return { client, ...result };
}

// What the game panel does with the two views.
export function PanelBody() {
  const [slug, setSlug] = useState<string | null>(null);
  return slug === null ? (
    <NewsFeed onOpenArticle={setSlug} />
  ) : (
    <ArticleView slug={slug} onBack={() => setSlug(null)} />
  );
}

// Moves the fake clock and lets the promises and renders it causes settle.
// The cache tells views about a finished request on a zero-delay timer,
// which the fake clock fires only once it moves on: checks of what is drawn
// right after a request settles go a few milliseconds later (`settle`).
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export const settle = () => advance(10);

export function setWindowHidden(hidden: boolean) {
  Object.defineProperty(document, "visibilityState", {
    configurable: true,
    get: () => (hidden ? "hidden" : "visible"),
  });
  document.dispatchEvent(new Event("visibilitychange", { bubbles: true }));
}

export function setNetwork(online: boolean) {
  window.dispatchEvent(new Event(online ? "online" : "offline"));
}

export function item(n: number, fields: Record<string, unknown> = {}) {
  return {
    id: n,
    slug: `item-${n}`,
    title: `Title ${n}`,
    excerpt: `Excerpt ${n}`,
    content: `Content of item ${n}.`,
    image_url: `https://news.example/pictures/${n}.png`,
    category: "announcement",
    published_at: "2025-03-05T12:00:00Z",
    ...fields,
  };
}

export const FIVE_MINUTES = 5 * 60 * 1000;
