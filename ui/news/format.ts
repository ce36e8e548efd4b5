// Small pure helpers shared by the feed and the article view.

const MONTHS = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

// The date forms Date.parse reads the same in every engine (ECMAScript's
// date-time string format); anything else counts as unreadable rather than
// being left to one engine's guesses.
const ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const ISO_DATE_TIME =
  /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,9})?)?(?:Z|[+-](\d{2}):(\d{2}))?$/;

function longDate(day: number, monthIndex: number, year: number): string {
  return `${day} ${MONTHS[monthIndex]} ${String(year).padStart(4, "0")}`;
}

// Engines differ on out-of-range parts (some roll 30 February over into
// March), so the parts are checked here first.
function isCalendarDay(year: number, month: number, day: number): boolean {
  const check = new Date(Date.UTC(year, month - 1, day));
  check.setUTCFullYear(year); // Date.UTC reads years 0-99 as 1900-1999
  return check.getUTCMonth() === month - 1 && check.getUTCDate() === day;
}

// "5 March 2025" in the local calendar, or "" when the text is not a date.
export function formatPublishedDate(publishedAt: string): string {
  const dateOnly = ISO_DATE.exec(publishedAt);
  if (dateOnly) {
    // A bare date names a calendar day, not an instant: no time-zone shift.
    const [year, month, day] = dateOnly.slice(1, 4).map(Number) as [number, number, number];
    return isCalendarDay(year, month, day) ? longDate(day, month - 1, year) : "";
  }
  const dateTime = ISO_DATE_TIME.exec(publishedAt);
  if (!dateTime) return "";
  const [year, month, day, hour, minute, second, offsetHour, offsetMinute] = dateTime
    .slice(1)
    .map((part) => (part === undefined ? 0 : Number(part))) as number[] as [
    number,
    number,
    number,
    number,
    number,
    number,
    number,
    number,
  ];
  if (!isCalendarDay(year, month, day)) return "";
  if (hour > 23 || minute > 59 || second > 59 || offsetHour > 23 || offsetMinute > 59) return "";
  const time = Date.parse(publishedAt);
  if (Number.isNaN(time)) return "";
  const date = new Date(time);
  return longDate(date.getDate(), date.getMonth(), date.getFullYear());
}

// "patch_notes" -> "PATCH NOTES".
export function categoryLabel(category: string): string {
  return category.replaceAll("_", " ").toUpperCase();
}

// The categories with a colour of their own; any other is drawn plain.
export const KNOWN_CATEGORIES = [
  "announcement",
  "content",
  "patch",
  "patch_notes",
  "event",
] as const;
export type KnownCategory = (typeof KNOWN_CATEGORIES)[number];

export function knownCategory(category: string): KnownCategory | null {
  return (KNOWN_CATEGORIES as readonly string[]).includes(category)
    ? (category as KnownCategory)
    : null;
}

// Where the page asks for a news picture: at its own origin, which the
// launcher answers by fetching the picture itself (over https only, with a
// cap on its bytes and on its pixels). The page's policy lets no picture in
// from anywhere else, so an address that is not https (plain http, data:,
// a relative one) shows no picture at all.
export function newsPictureAddress(imageUrl: string): string | null {
  let url: URL;
  try {
    url = new URL(imageUrl);
  } catch {
    return null;
  }
  if (url.protocol !== "https:") return null;
  return "/news-picture?url=" + encodeURIComponent(url.href);
}

// A picture address as one CSS value: a quoted url() whose string cannot be
// ended early. Quotes, backslashes, parentheses and blanks are escaped with a
// backslash, every control character (newlines included, which would end a
// CSS string) with its six-digit hex code, which needs no terminating space.
// Besides being valid CSS, this is the form that the simpler CSS parsers
// (the test DOM's among them) also read as one url().
export function cssUrl(address: string): string {
  let escaped = "";
  for (const ch of address) {
    const code = ch.codePointAt(0) ?? 0;
    if (code < 0x20 || code === 0x7f) escaped += "\\" + code.toString(16).padStart(6, "0");
    else if (`"'\\() `.includes(ch)) escaped += "\\" + ch;
    else escaped += ch;
  }
  return `url("${escaped}")`;
}

// The first `limit` UTF-16 units of a text, never half of a surrogate pair.
export function cutText(value: string, limit: number): string {
  if (value.length <= limit) return value;
  const last = value.charCodeAt(limit - 1);
  return value.slice(0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
}

// How much of an article the view draws; the rest is left out, and the view
// says so, so that no article text can hold the window for long.
export const ARTICLE_PARAGRAPH_LIMIT = 300;
export const ARTICLE_CHARACTER_LIMIT = 100_000;

export interface ArticleText {
  paragraphs: string[];
  /** Whether text was left out to stay within the limits. */
  shortened: boolean;
}

// The paragraphs of an article, cut at every blank line (two newlines in a
// row), as many as the limits allow: whole paragraphs up to
// `maxParagraphs`, their characters together up to `maxCharacters`, the
// paragraph that crosses that line cut there. Only that part is walked.
export function articleText(
  content: string,
  maxParagraphs = ARTICLE_PARAGRAPH_LIMIT,
  maxCharacters = ARTICLE_CHARACTER_LIMIT,
): ArticleText {
  const paragraphs: string[] = [];
  if (content === "") return { paragraphs, shortened: false };
  let from = 0;
  let left = maxCharacters;
  for (;;) {
    if (paragraphs.length === maxParagraphs) return { paragraphs, shortened: true };
    const end = content.indexOf("\n\n", from);
    const stop = end === -1 ? content.length : end;
    if (stop - from > left) {
      paragraphs.push(cutText(content.slice(from, from + left + 1), left));
      return { paragraphs, shortened: true };
    }
    paragraphs.push(content.slice(from, stop));
    left -= stop - from;
    if (end === -1) return { paragraphs, shortened: false };
    from = end + 2;
  }
}
