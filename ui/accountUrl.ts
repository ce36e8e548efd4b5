// The page's own copy of the account service address (no trailing slash).
// The page's remote reads (the news) are made against it.
export function accountBaseUrl(): string {
  return "https://127.0.0.1:47801";
}
