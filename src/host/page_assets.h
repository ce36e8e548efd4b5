// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolmo::host {

// One stored page file, compressed with Brotli at build time.
struct PageAsset {
  std::string_view path;  // absolute in the page's address space: "/index.html"
  std::string_view media_type;
  std::string_view brotli;
};

// The page files compiled into this build (generated from the Vite output).
std::span<const PageAsset> stored_page_assets();

struct ServedAsset {
  std::string media_type;
  std::string bytes;
};

// "%XX" becomes the byte XX; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

// Serves the page file for a request path of the program's own scheme:
// a trailing "/" is dropped and the path percent-decoded; then the path
// itself, path + ".html", path + "/index.html" and finally "index.html" are
// tried. Fails with "asset not found: " + path when nothing matches.
Result<ServedAsset> serve_page_path(std::span<const PageAsset> assets,
                                    std::string_view request_path);

}  // namespace tolmo::host
