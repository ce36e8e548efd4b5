// Placeholder views for the game panel's body until the news feed and the
// article view arrive; they render nothing.
export function NewsFeed(props: { onOpenArticle: (slug: string) => void }) {
  void props;
  return null;
}

export function ArticleView(props: { slug: string; onBack: () => void }) {
  void props;
  return null;
}
