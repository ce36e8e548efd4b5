// The two news reads against the account service and the shape the views
// draw from. Answers are cleaned up here once, so the views only ever see
// well-formed items and never touch raw JSON.
import { accountBaseUrl } from "../accountUrl";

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

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// One item as the views use it, or null when the value cannot be drawn or
// opened at all (not an object, or no slug to name its article by).
// An article answer names its slug through its address, so it may lack one.
export function toNewsItem(value: unknown, requestedSlug?: string): NewsItem | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const raw = value as Record<string, unknown>;
  const slug = typeof raw.slug === "string" && raw.slug !== "" ? raw.slug : requestedSlug;
  if (slug === undefined) return null;
  return {
    key: JSON.stringify(raw.id ?? null),
    slug,
    title: text(raw.title),
    excerpt: text(raw.excerpt),
    content: text(raw.content),
    imageUrl: text(raw.image_url),
    category: text(raw.category),
    publishedAt: text(raw.published_at),
  };
}

// Plain cross-origin GET: no credentials, no headers of our own. Any status
// outside 2xx, and a body that is not JSON, fail with `failure`.
async function getJson(path: string, failure: string): Promise<unknown> {
  const response = await fetch(accountBaseUrl() + path, { credentials: "omit" });
  if (!response.ok) throw new Error(failure);
  try {
    return await response.json();
  } catch {
    throw new Error(failure);
  }
}

export async function fetchNewsList(): Promise<NewsItem[]> {
  const failure = "Failed to fetch news";
  const body = await getJson("/api/news", failure);
  if (!Array.isArray(body)) throw new Error(failure);
  const items = body
    .map((value) => toNewsItem(value))
    .filter((item): item is NewsItem => item !== null);
  // Keys must be unique for the grid even when the service repeats an id.
  const seen = new Set<string>();
  return items.map((item, index) => {
    const key = seen.has(item.key) ? `${item.key}#${index}` : item.key;
    seen.add(key);
    return { ...item, key };
  });
}

export async function fetchArticle(slug: string): Promise<NewsItem> {
  const failure = "Failed to fetch article";
  // The slug goes into the address exactly as the list gave it.
  const item = toNewsItem(await getJson("/api/news/" + slug, failure), slug);
  if (item === null) throw new Error(failure);
  return item;
}
