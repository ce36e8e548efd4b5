// SPDX-License-Identifier: MIT
#include "host/page_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace tolmo::host {
namespace {

// Builds Brotli-compressed page assets in memory and checks which of them answers a request path,
// with its content decompressed again. The fixture's add compresses the content, stores the
// strings and lists them as a PageAsset, and the tests pass that list to serve_page_path. Each
// test starts with no assets, so a fallback exists only where the test adds one.
std::string compress(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  // size goes in as the room available and comes back as the length written, which is why out is
  // cut to it afterwards.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

class PageAssetsTest : public ::testing::Test {
 protected:
  void add(std::string path, std::string type, const std::string& content) {
    // Each asset's strings get a heap block of their own. When m_storage grows only the pointers
    // move, so views into the strings stay valid, even for short strings that keep their
    // characters inside the object.
    m_storage.push_back(std::make_unique<std::array<std::string, 3>>(
        std::array<std::string, 3>{std::move(path), std::move(type), compress(content)}));
    const auto& s = *m_storage.back();
    m_assets.push_back({s[0], s[1], s[2]});
  }
  std::span<const PageAsset> assets() const { return m_assets; }

  std::vector<std::unique_ptr<std::array<std::string, 3>>> m_storage;
  std::vector<PageAsset> m_assets;
};

TEST_F(PageAssetsTest, ServesByThePathRules) {
  add("/index.html", "text/html", "<entry>");
  add("/assets/index-B6aZJeOa.css", "text/css", "body{}");
  add("/news.html", "text/html", "<news>");
  add("/docs/index.html", "text/html", "<docs>");
  add("/a b.js", "text/javascript", "spaced");

  struct Case {
    const char* request;
    const char* content;
  } cases[] = {
      {"/", "<entry>"},
      {"", "<entry>"},
      {"/index.html", "<entry>"},
      {"/assets/index-B6aZJeOa.css", "body{}"},
      {"/news", "<news>"},                // path + ".html"
      {"/news/", "<news>"},               // trailing "/" dropped first
      {"/docs", "<docs>"},                // path + "/index.html"
      {"/a%20b.js", "spaced"},            // percent-decoded
      {"/news/some-article", "<entry>"},  // nothing matches: the entry document
  };
  for (const auto& c : cases) {
    auto served = serve_page_path(assets(), c.request);
    ASSERT_TRUE(served) << c.request << ": " << served.error();
    EXPECT_EQ(served->bytes, c.content) << c.request;
  }
  auto css = serve_page_path(assets(), "/assets/index-B6aZJeOa.css");
  EXPECT_EQ(css->media_type, "text/css");
}

TEST_F(PageAssetsTest, FailsWhenNothingMatchesNotEvenTheEntry) {
  // With no /index.html there is no entry document to fall back on, so an unmatched path becomes
  // an error.
  add("/assets/app.js", "text/javascript", "x");
  auto served = serve_page_path(assets(), "/missing%2Fpage/");
  ASSERT_FALSE(served);
  // The error names the path after decoding and without its outer slashes: "/missing%2Fpage/"
  // becomes "missing/page".
  EXPECT_EQ(served.error(), "asset not found: missing/page");
}

}  // namespace
}  // namespace tolmo::host
