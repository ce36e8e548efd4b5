// The news views the game panel mounts in its body.
export { NewsFeed, type NewsFeedProps } from "./NewsFeed";
export { ArticleView, type ArticleViewProps } from "./ArticleView";
