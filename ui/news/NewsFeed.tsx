// The news feed: the first item large at the top, the others as cards in a
// grid. Drawn from the page-wide cache entry of the list.
import { useQuery } from "@tanstack/react-query";
import type { KeyboardEvent, ReactNode } from "react";
import { fetchNewsList, newsListKey, type NewsItem } from "./api";
import { CategoryTag, PublishedDate, pictureStyle } from "./parts";
import styles from "./NewsFeed.module.css";

export interface NewsFeedProps {
  onOpenArticle: (slug: string) => void;
}

export function NewsFeed({ onOpenArticle }: NewsFeedProps) {
  const { data, isPending, isError, fetchStatus } = useQuery({
    queryKey: newsListKey,
    queryFn: fetchNewsList,
  });

  // A read held back while offline is not under way: nothing is drawn then.
  if (isPending && fetchStatus === "fetching") return <FeedSkeleton />;
  // Also when a background refresh failed: the line replaces older news.
  if (isError) return <p className={styles.status}>Could not load news.</p>;
  if (data === undefined || data.length === 0) return null;

  const [featured, ...rest] = data as [NewsItem, ...NewsItem[]];
  return (
    <div className={styles.panel}>
      <Featured item={featured} onOpen={() => onOpenArticle(featured.slug)} />
      {rest.length > 0 && (
        <div className={styles.grid}>
          {rest.map((item) => (
            <Card key={item.key} item={item} onOpen={() => onOpenArticle(item.slug)} />
          ))}
        </div>
      )}
    </div>
  );
}

// The whole block opens the article, by pointer or by keyboard.
function OpenBlock({
  className,
  onOpen,
  children,
}: {
  className: string | undefined;
  onOpen: () => void;
  children: ReactNode;
}) {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onOpen();
    }
  };
  return (
    <div
      className={[className, styles.clickable].join(" ")}
      role="link"
      tabIndex={0}
      onClick={onOpen}
      onKeyDown={onKeyDown}
    >
      {children}
    </div>
  );
}

function Featured({ item, onOpen }: { item: NewsItem; onOpen: () => void }) {
  return (
    <OpenBlock className={styles.featured} onOpen={onOpen}>
      <div className={styles.featuredImage} style={pictureStyle(item.imageUrl)}>
        <CategoryTag category={item.category} classes={styles} />
        <PublishedDate publishedAt={item.publishedAt} className={styles.date} />
      </div>
      <div className={styles.featuredBody}>
        <h3 className={styles.featuredTitle}>{item.title}</h3>
        <p className={styles.excerpt}>{item.excerpt}</p>
      </div>
    </OpenBlock>
  );
}

function Card({ item, onOpen }: { item: NewsItem; onOpen: () => void }) {
  return (
    <OpenBlock className={styles.card} onOpen={onOpen}>
      <div className={styles.cardImage} style={pictureStyle(item.imageUrl)}>
        <CategoryTag category={item.category} classes={styles} />
        <PublishedDate publishedAt={item.publishedAt} className={styles.date} />
      </div>
      <div className={styles.cardBody}>
        <h4 className={styles.cardTitle}>{item.title}</h4>
        <p className={styles.cardExcerpt}>{item.excerpt}</p>
      </div>
    </OpenBlock>
  );
}

function FeedSkeleton() {
  const line = styles.skeletonLine;
  return (
    <div className={styles.panel} aria-busy="true" aria-label="Loading news">
      <div className={styles.skeletonFeatured}>
        <div className={styles.skeletonFeaturedImage} />
        <div className={styles.skeletonFeaturedBody}>
          <div className={`${line} ${styles.skeletonTitle}`} />
          <div className={line} />
          <div className={`${line} ${styles.skeletonExcerptShort}`} />
        </div>
      </div>
      <div className={styles.grid}>
        {[0, 1, 2].map((n) => (
          <div key={n} className={styles.skeletonCard}>
            <div className={styles.skeletonCardImage} />
            <div className={styles.skeletonCardBody}>
              <div className={`${line} ${styles.skeletonCardTitle}`} />
              <div className={line} />
              <div className={`${line} ${styles.skeletonCardLineShort}`} />
            </div>
          </div>
        ))}
      </div>
    </div>
  );
}
