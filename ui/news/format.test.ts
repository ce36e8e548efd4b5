import { afterEach, describe, expect, test } from "vitest";
import {
  articleText,
  categoryLabel,
  cssUrl,
  formatPublishedDate,
  newsPictureAddress,
} from "./format";

describe("publication date", () => {
  const zone = process.env.TZ;
  afterEach(() => {
    process.env.TZ = zone;
  });

  test.each([
    // Instants are shown in the local calendar.
    { tz: "UTC", at: "2025-03-05T12:00:00Z", shows: "5 March 2025" },
    { tz: "America/New_York", at: "2025-03-05T02:00:00Z", shows: "4 March 2025" },
    { tz: "Asia/Tokyo", at: "2025-12-31T20:00:00Z", shows: "1 January 2026" },
    { tz: "UTC", at: "2025-12-31T23:30:00-02:00", shows: "1 January 2026" },
    { tz: "UTC", at: "2024-11-09T08:15:30.250+01:00", shows: "9 November 2024" },
    { tz: "Europe/London", at: "2025-07-01T23:30", shows: "1 July 2025" }, // no offset: local time
    { tz: "UTC", at: "0987-02-01T00:00:00Z", shows: "1 February 0987" },
    // A bare date is that calendar day wherever the reader is.
    { tz: "America/New_York", at: "2025-03-05", shows: "5 March 2025" },
    { tz: "UTC", at: "2024-02-29", shows: "29 February 2024" },
    // Unreadable: nothing.
    { tz: "UTC", at: "2025-02-30T10:00:00Z", shows: "" },
    { tz: "UTC", at: "2023-02-29", shows: "" },
    { tz: "UTC", at: "2025-13-01T00:00:00Z", shows: "" },
    { tz: "UTC", at: "2025-03-05T25:00:00Z", shows: "" },
    { tz: "UTC", at: "March 5, 2025", shows: "" },
    { tz: "UTC", at: "5/3/2025", shows: "" },
    { tz: "UTC", at: "1741176000", shows: "" },
    { tz: "UTC", at: "", shows: "" },
  ])("$at in $tz shows '$shows'", ({ tz, at, shows }) => {
    process.env.TZ = tz;
    expect(formatPublishedDate(at)).toBe(shows);
  });
});

test.each([
  ["announcement", "ANNOUNCEMENT"],
  ["patch_notes", "PATCH NOTES"],
  ["__odd__one_", "  ODD  ONE "],
  ["ß", "SS"],
])("category %j reads %j", (category, label) => {
  expect(categoryLabel(category)).toBe(label);
});

test.each([
  { content: "one paragraph\nwith a line break", parts: ["one paragraph\nwith a line break"] },
  { content: "a\n\nb\n\nc", parts: ["a", "b", "c"] },
  { content: "a\n\n\nb", parts: ["a", "\nb"] },
  { content: "a\n\n\n\nb", parts: ["a", "", "b"] },
  { content: "", parts: [] },
])("article text %j is cut at blank lines", ({ content, parts }) => {
  expect(articleText(content)).toEqual({ paragraphs: parts, shortened: false });
});

test.each([
  { what: "within both limits", content: "ab\n\ncd", parts: ["ab", "cd"], shortened: false },
  { what: "exactly at both limits", content: "ab\n\ncde", parts: ["ab", "cde"], shortened: false },
  { what: "one paragraph too many", content: "a\n\nb\n\nc", parts: ["a", "b"], shortened: true },
  {
    what: "an empty paragraph too many",
    content: "a\n\nb\n\n",
    parts: ["a", "b"],
    shortened: true,
  },
  { what: "too many characters", content: "ab\n\ncdef", parts: ["ab", "cde"], shortened: true },
  { what: "one paragraph too long", content: "abcdefgh", parts: ["abcde"], shortened: true },
  { what: "a pair cut in half", content: "abcd😀", parts: ["abcd"], shortened: true },
])("an article $what, with 2 paragraphs and 5 characters", ({ content, parts, shortened }) => {
  expect(articleText(content, 2, 5)).toEqual({ paragraphs: parts, shortened });
});

// Reads `url(` + one CSS string + `)` the way CSS Syntax Level 3 tokenizes
// it, and returns the string's value; throws if the text is anything else.
function readCssUrl(css: string): string {
  let i = 0;
  const expect_ = (text: string) => {
    if (!css.startsWith(text, i)) throw new Error(`expected ${text} at ${i} in ${css}`);
    i += text.length;
  };
  const isHex = (ch: string | undefined) => ch !== undefined && /^[0-9a-fA-F]$/.test(ch);
  expect_("url(");
  const quote = css[i];
  if (quote !== '"' && quote !== "'") throw new Error("not a quoted url");
  i++;
  let value = "";
  for (;;) {
    const ch = css[i++];
    if (ch === undefined) throw new Error("string never ends");
    if (ch === quote) break;
    if (ch === "\n" || ch === "\r" || ch === "\f") throw new Error("bad string: raw newline");
    if (ch !== "\\") {
      value += ch;
      continue;
    }
    const next = css[i];
    if (next === undefined) continue;
    if (next === "\n" || next === "\r" || next === "\f") {
      i++; // an escaped newline is a line continuation
    } else if (isHex(next)) {
      let hex = "";
      while (hex.length < 6 && isHex(css[i])) hex += css[i++];
      if (css[i] === " " || css[i] === "\t" || css[i] === "\n") i++;
      const code = parseInt(hex, 16);
      value += code === 0 || code > 0x10ffff ? "\ufffd" : String.fromCodePoint(code);
    } else {
      value += next;
      i++;
    }
  }
  expect_(")");
  if (i !== css.length) throw new Error(`text after the url: ${css.slice(i)}`);
  return value;
}

test.each([
  "https://news.example/pictures/1.png",
  'https://news.example/a.png") ; color: red; background: url("https://evil.example/b.png',
  "https://news.example/a.png'); color: red; x: url('",
  "https://news.example/a(1).png) no-repeat, url(https://evil.example/b.png",
  'https://news.example/a\\"b\\\\c\\',
  'https://news.example/a.png"\n);color:red;\r\n\f/*',
  "https://news.example/a b\tc\u007fe \u00e9\u{1f600}",
])("picture address %j becomes one url() holding exactly that address", (address) => {
  expect(readCssUrl(cssUrl(address))).toBe(address);
});

test("a NUL in a picture address cannot end the value either", () => {
  expect(readCssUrl(cssUrl("a\u0000)b"))).toBe("a\ufffd)b");
});

test.each([
  ["https://news.example/pictures/1.png", "https%3A%2F%2Fnews.example%2Fpictures%2F1.png"],
  [
    "HTTPS://News.Example/a b.png?x=1&y=2",
    "https%3A%2F%2Fnews.example%2Fa%2520b.png%3Fx%3D1%26y%3D2",
  ],
])("an https picture %j is asked of the launcher", (address, encoded) => {
  expect(newsPictureAddress(address)).toBe(`/news-picture?url=${encoded}`);
});

test.each([
  "http://news.example/pictures/1.png",
  "HTTP://192.168.1.1/admin.png",
  "data:image/png;base64,iVBORw0KGgo=",
  "/news/pictures/1.png",
  "javascript:alert(1)",
  "tolmo://localhost/index.html",
  "",
])("a picture address that is not https (%j) shows no picture", (address) => {
  expect(newsPictureAddress(address)).toBeNull();
});
