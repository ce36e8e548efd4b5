// SPDX-License-Identifier: MIT
#pragma once

namespace tolmo::host {

// The Content-Security-Policy the page is served with (a response header of
// every page file). Script, style sheets and pictures come from the page's
// own origin alone: news pictures too, which the host fetches for it
// (host/news_pictures.h). The page's own requests (the news) go out over
// https only. Nothing may be framed, embedded, or sent by a form.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "font-src 'self'; connect-src https:; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace tolmo::host
