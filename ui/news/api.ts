// The two news reads against the account service and the shape the views
// draw from. Answers are cleaned up here once, so the views only ever see
// well-formed items and never touch raw JSON.
import { accountBaseUrl } from "../accountUrl";
import { cutText } from "./format";

export interface NewsItem {
  // Identity of a card within one list; any JSON value, kept as its JSON text.
  key: string;
  slug: string;
  title: string;
  excerpt: string;
  content: string;
  imageUrl: string;
  category: string;
  publishedAt: string;
}

export const newsListKey = ["news"] as const;
export const articleKey = (slug: string) => ["news", slug] as const;

// What one answer may cost the page. A news answer is small; anything
// larger, or slower, is a bad answer and fails like one (and is tried again
// under the cache's retry rule).
export const NEWS_READ_TIME_LIMIT_MS = 30_000;
export const NEWS_ANSWER_BYTE_LIMIT = 2 * 1024 * 1024;
// The feed shows this many items at most: the first ones of the list, which
// the service sends newest first.
export const FEED_ITEM_LIMIT = 50;
// Texts the feed draws in full; longer ones are cut here, once.
const TITLE_LIMIT = 300;
const EXCERPT_LIMIT = 1_000;

function text(value: unknown, limit = Infinity): string {
  return typeof value === "string" ? cutText(value, limit) : "";
}

// One item as the views use it, or null when the value cannot be drawn or
// opened at all (not an object, or no slug to name its article by).
// An article answer names its slug through its address, so it may lack one.
function toNewsItem(value: unknown, key: string, requestedSlug?: string): NewsItem | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const raw = value as Record<string, unknown>;
  const slug = typeof raw.slug === "string" && raw.slug !== "" ? raw.slug : requestedSlug;
  if (slug === undefined) return null;
  return {
    key,
    slug,
    title: text(raw.title, TITLE_LIMIT),
    excerpt: text(raw.excerpt, EXCERPT_LIMIT),
    content: text(raw.content),
    imageUrl: text(raw.image_url),
    category: text(raw.category),
    publishedAt: text(raw.published_at),
  };
}

// A list item, or null for one that cannot be read: besides the cases above,
// an `id` whose JSON text cannot be written (nested too deep for the engine).
function toListItem(value: unknown): NewsItem | null {
  try {
    const id = (value as { id?: unknown } | null)?.id ?? null;
    return toNewsItem(value, JSON.stringify(id));
  } catch {
    return null;
  }
}

// The body as text, read and decoded as it arrives (so that no single step
// holds the page for long); more than `limit` bytes fail without holding
// them all.
async function readBody(response: Response, limit: number, signal: AbortSignal): Promise<string> {
  const declared = Number(response.headers.get("Content-Length") ?? "");
  if (declared > limit) throw new Error("too large");
  if (response.body === null) return "";
  const reader = response.body.getReader();
  const stop = () => void reader.cancel().catch(() => {});
  signal.addEventListener("abort", stop);
  try {
    const decoder = new TextDecoder();
    const parts: string[] = [];
    let size = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (signal.aborted) throw new Error("too slow");
      if (done) break;
      size += value.byteLength;
      if (size > limit) {
        stop();
        throw new Error("too large");
      }
      parts.push(decoder.decode(value, { stream: true }));
    }
    parts.push(decoder.decode());
    return parts.join("");
  } finally {
    signal.removeEventListener("abort", stop);
  }
}

// Plain cross-origin GET: no credentials, no headers of our own. Any status
// outside 2xx, a body that is not JSON, an answer over the size limit and a
// read that outlasts the time limit (headers and body together) fail with
// `failure`.
async function getJson(path: string, failure: string): Promise<unknown> {
  const deadline = new AbortController();
  const timer = setTimeout(() => deadline.abort(), NEWS_READ_TIME_LIMIT_MS);
  try {
    const response = await fetch(accountBaseUrl() + path, {
      credentials: "omit",
      signal: deadline.signal,
    });
    if (!response.ok) throw new Error(failure);
    return JSON.parse(await readBody(response, NEWS_ANSWER_BYTE_LIMIT, deadline.signal));
  } catch {
    throw new Error(failure);
  } finally {
    clearTimeout(timer);
    // Whatever is left of a body that was not read, or read only in part,
    // is not fetched on.
    deadline.abort();
  }
}

export async function fetchNewsList(): Promise<NewsItem[]> {
  const failure = "Failed to fetch news";
  const body = await getJson("/api/news", failure);
  if (!Array.isArray(body)) throw new Error(failure);
  const items: NewsItem[] = [];
  // Keys must be unique for the grid even when the service repeats an id.
  const seen = new Set<string>();
  for (const value of body) {
    if (items.length === FEED_ITEM_LIMIT) break;
    const item = toListItem(value);
    if (item === null) continue;
    const key = seen.has(item.key) ? `${item.key}#${items.length}` : item.key;
    seen.add(key);
    items.push({ ...item, key });
  }
  return items;
}

export async function fetchArticle(slug: string): Promise<NewsItem> {
  const failure = "Failed to fetch article";
  // The slug goes into the address exactly as the list gave it. An article's
  // id names nothing on screen, so it is not read.
  const item = toNewsItem(await getJson("/api/news/" + slug, failure), slug, slug);
  if (item === null) throw new Error(failure);
  return item;
}
