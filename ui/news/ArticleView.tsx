// One article: a bar with the way back, then a scrolling area with the
// picture, the title and the text. Drawn from the article's own cache entry.
import { useQuery } from "@tanstack/react-query";
import { useMemo } from "react";
import { articleKey, fetchArticle, type NewsItem } from "./api";
import { articleText } from "./format";
import { CategoryTag, PublishedDate, pictureStyle } from "./parts";
import styles from "./ArticleView.module.css";

const SHORTENED = "This article is too long to show in full here.";

export interface ArticleViewProps {
  slug: string;
  onBack: () => void;
}

export function ArticleView({ slug, onBack }: ArticleViewProps) {
  const { data, isPending, isError, fetchStatus } = useQuery({
    queryKey: articleKey(slug),
    queryFn: () => fetchArticle(slug),
  });

  return (
    <div className={styles.wrapper}>
      <div className={styles.bar}>
        <button type="button" className={styles.back} onClick={onBack}>
          <svg viewBox="0 0 24 24" width="14" height="14" aria-hidden="true">
            <path d="M20 11H7.83l5.59-5.59L12 4l-8 8 8 8 1.41-1.41L7.83 13H20v-2z" />
          </svg>
          Back
        </button>
      </div>
      <div className={styles.scroll}>
        {isPending && fetchStatus === "fetching" && <ArticleSkeleton />}
        {/* Above any older copy of the article that is still cached. */}
        {isError && <p className={styles.status}>Could not load article.</p>}
        {data !== undefined && <Article item={data} />}
      </div>
    </div>
  );
}

function Article({ item }: { item: NewsItem }) {
  const { paragraphs, shortened } = useMemo(() => articleText(item.content), [item.content]);
  return (
    <>
      <div className={styles.hero} style={pictureStyle(item.imageUrl)}>
        <div className={styles.heroOverlay}>
          <div className={styles.heroLeft}>
            <CategoryTag category={item.category} classes={styles} />
            <h1 className={styles.title}>{item.title}</h1>
          </div>
          <PublishedDate publishedAt={item.publishedAt} className={styles.date} />
        </div>
      </div>
      <div className={styles.body}>
        <div className={styles.text}>
          {/* Plain text only: a paragraph is never read as markup. */}
          {paragraphs.map((paragraph, index) => (
            <p key={index}>{paragraph}</p>
          ))}
        </div>
        {shortened && <p className={styles.shortened}>{SHORTENED}</p>}
      </div>
    </>
  );
}

function ArticleSkeleton() {
  const line = styles.skeletonLine;
  const mid = `${line} ${styles.skeletonLineMid}`;
  const short = `${line} ${styles.skeletonLineShort}`;
  const groups = [
    [line, line, mid],
    [line, line, short],
    [line, mid],
  ];
  return (
    <div aria-busy="true" aria-label="Loading article">
      <div className={styles.skeletonHero} />
      <div className={styles.skeletonBody}>
        {groups.map((bars, group) => (
          <div key={group} className={styles.skeletonParagraph}>
            {bars.map((className, bar) => (
              <div key={bar} className={className} />
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}
