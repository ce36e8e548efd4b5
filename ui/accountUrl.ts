// The page's own copy of the account service address (no trailing slash).
// The page's remote reads (the news) are made against it.
//
// It is the build's setting, unless a development launcher started with
// --account-url has put its own address on the window before the page ran.

declare const __TOLMO_ACCOUNT_URL__: string;

declare global {
  interface Window {
    readonly __TOLMO_ACCOUNT_URL__?: string;
  }
}

export function accountBaseUrl(): string {
  const given = window.__TOLMO_ACCOUNT_URL__;
  return typeof given === "string" && given !== "" ? given : __TOLMO_ACCOUNT_URL__;
}
