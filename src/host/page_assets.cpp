// SPDX-License-Identifier: MIT
#include "host/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace tolmo::host {
namespace {

// Answers a page request from an in-memory table of Brotli-compressed files. serve_page_path turns
// the request path into a table key with percent_decode, tries several spellings of it through
// find, and decompresses the first hit. Nothing is kept between calls, so each request
// decompresses its file anew.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const PageAsset* find(std::span<const PageAsset> assets, std::string_view path) {
  auto it = std::find_if(assets.begin(), assets.end(),
                         [&](const PageAsset& asset) { return asset.path == path; });
  // The pointer leads into the caller's span and is good only while that storage lives; null means
  // no match.
  return it == assets.end() ? nullptr : &*it;
}

Result<std::string> decompress(std::string_view compressed) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t available_in = compressed.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  BrotliDecoderResult result;
  do {
    std::uint8_t buffer[65536];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
  } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(state);
  // All input is handed over at once, so a decoder still asking for more means truncated data,
  // which fails like any decoding error.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return Err("stored page file is corrupt");
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not scanned again: "%2541" ends as "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Result<ServedAsset> serve_page_path(std::span<const PageAsset> assets,
                                    std::string_view request_path) {
  // Dropped before decoding, so "/" becomes empty and maps to index.html.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.starts_with('/')) {
    path.erase(0, 1);
  }
  const PageAsset* asset = nullptr;
  // "/about/" tries "/about", "/about.html", "/about/index.html", then "/index.html"; an unknown
  // path therefore gets the index page when the table has one.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    asset = find(assets, "/" + candidate);
    if (asset != nullptr) break;
  }
  if (asset == nullptr) return Err("asset not found: " + path);
  TRY_ASSIGN(std::string bytes, decompress(asset->brotli));
  return ServedAsset{std::string(asset->media_type), std::move(bytes)};
}

}  // namespace tolmo::host
