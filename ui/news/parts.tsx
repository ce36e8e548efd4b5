// Pieces drawn the same way in the feed and the article view; each view
// passes its own (scoped) class names.
import type { CSSProperties } from "react";
import {
  categoryLabel,
  cssUrl,
  formatPublishedDate,
  knownCategory,
  newsPictureAddress,
} from "./format";

// A view's CSS module: `tag` plus one `tag_<category>` per known category.
export type TagClasses = Readonly<Record<string, string>>;

// Nothing is drawn for an item without a category (an empty bordered box
// would say nothing).
export function CategoryTag({ category, classes }: { category: string; classes: TagClasses }) {
  if (category === "") return null;
  const known = knownCategory(category);
  const base = classes.tag ?? "";
  const className = known === null ? base : `${base} ${classes[`tag_${known}`] ?? ""}`;
  return <span className={className}>{categoryLabel(category)}</span>;
}

// Nothing is drawn for a date that cannot be read.
export function PublishedDate({
  publishedAt,
  className,
}: {
  publishedAt: string;
  className: string | undefined;
}) {
  const text = formatPublishedDate(publishedAt);
  return text === "" ? null : <span className={className}>{text}</span>;
}

// The picture as the background of its area, fetched through the launcher;
// no https address, no picture.
export function pictureStyle(imageUrl: string): CSSProperties | undefined {
  const address = newsPictureAddress(imageUrl);
  return address === null ? undefined : { backgroundImage: cssUrl(address) };
}
