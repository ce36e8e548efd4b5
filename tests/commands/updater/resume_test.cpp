// SPDX-License-Identifier: MIT
// Continuing pinned archives: across runs from what a broken run left, and
// within a run after a transfer broke off; and what stays as it was for
// archives the catalogue does not pin. Against the tests' content host
// (whose ranges, validators and cuts the test sets) and nginx.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <random>

#include "../../support/updater/content_host.h"
#include "../../support/updater/updater_test_support.h"
#include "commands/updater/download_update.h"
#include "commands/updater/transfer/archive_download.h"
#include "commands/updater/transfer/resume_record.h"
#include "platform/curl_http_client.h"

namespace tolmo::updater {
namespace {

using test::ContentHost;
using test::HostRequest;
using test::Nginx;
using test::read_file;
using test::RecordingSink;
using test::snapshot_tree;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kArchive = "/mac/2.0.0.base.zip";

// Forwards to a real client, but ends the body of the first `cuts` archive
// requests once the file would reach byte `at`, the way a dropped
// connection does (with the client failure text).
class CuttingClient final : public platform::HttpClient {
 public:
  CuttingClient(platform::HttpClient& inner, std::uint64_t at, int cuts)
      : m_inner(inner), m_at(at), m_cuts(cuts) {}

  Result<platform::HttpResponseHead> stream(const platform::HttpRequest& request,
                                            const platform::TransferLimits& limits,
                                            const BodyOpener& open_body) override {
    if (!request.url.ends_with(".zip") || m_cuts == 0) {
      return m_inner.stream(request, limits, open_body);
    }
    --m_cuts;
    std::uint64_t offset = 0;
    for (const auto& header : request.headers) {
      if (header.name == "Range") offset = std::stoull(header.value.substr(6));
    }
    return m_inner.stream(
        request, limits,
        [&](const platform::HttpResponseHead& head) -> Result<std::optional<ChunkHandler>> {
          TRY_ASSIGN(std::optional<ChunkHandler> handler, open_body(head));
          if (!handler) return handler;
          if (head.status != 206) offset = 0;
          return ChunkHandler(
              [&, inner = std::move(*handler)](std::string_view chunk) -> Result<void> {
                if (offset + chunk.size() < m_at) {
                  offset += chunk.size();
                  return inner(chunk);
                }
                auto part = chunk.substr(0, m_at > offset ? m_at - offset : 0);
                offset += part.size();
                if (!part.empty()) TRY(inner(part));
                return Err(platform::sending_error_text(request.url));
              });
        });
  }
  using HttpClient::stream;

 private:
  platform::HttpClient& m_inner;
  std::uint64_t m_at;
  int m_cuts;
};

// What a watcher heard, growing counts condensed: "grown A..B" for a run of
// grown() calls from A to B, "restarted".
class RecordingWatcher final : public ArchiveWatcher {
 public:
  void grown(std::uint64_t bytes) override {
    if (bytes < m_last) m_shrank = true;
    m_last = bytes;
    if (!m_lines.empty() && m_lines.back().starts_with("grown ")) {
      m_lines.back() =
          m_lines.back().substr(0, m_lines.back().find("..")) + ".." + std::to_string(bytes);
    } else {
      m_lines.push_back("grown " + std::to_string(bytes) + ".." + std::to_string(bytes));
    }
  }
  void restarted() override {
    m_last = 0;
    m_lines.push_back("restarted");
  }
  std::vector<std::string> lines() const { return m_lines; }
  bool shrank() const { return m_shrank; }

 private:
  std::vector<std::string> m_lines;
  std::uint64_t m_last = 0;
  bool m_shrank = false;
};

std::string sha256sum(const fs::path& file) {
  std::string command = "sha256sum '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char digest[65] = {};
  if (pipe == nullptr || std::fread(digest, 1, 64, pipe) != 64) ADD_FAILURE() << command;
  if (pipe != nullptr) ::pclose(pipe);
  return digest;
}

// Letters at random: a base archive of about a megabyte that deflate cannot
// shrink much, so its body arrives in many chunks.
std::string noise(std::size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(length, 'a');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

class ResumeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_fixtures = new TempDir;
    make_base(s_fixtures->path() / "first.zip", 1);
    make_base(s_fixtures->path() / "second.zip", 2);
  }
  static void TearDownTestSuite() {
    delete s_fixtures;
    s_fixtures = nullptr;
  }
  static void make_base(const fs::path& path, unsigned seed) {
    test::make_zip(path, {{"data/big.bin", noise(1'600'000, seed)},
                          {"data/a.txt", "a " + std::to_string(seed)},
                          {"manifest.txt", "data/big.bin\ndata/a.txt\n"}});
  }

  void SetUp() override {
    publish(s_fixtures->path() / "first.zip");
    reference_tree();
  }

  // Puts `zip` on the host as the base archive, modified an hour ago (so
  // that its Last-Modified is a strong validator), and pins it in the
  // catalogue unless told otherwise.
  void publish(const fs::path& zip, bool pinned = true, std::chrono::seconds age = 3600s) {
    fs::create_directories(archive().parent_path());
    fs::copy_file(zip, archive(), fs::copy_options::overwrite_existing);
    fs::last_write_time(archive(), fs::file_time_type::clock::now() - age);
    m_size = fs::file_size(archive());
    m_sha256 = sha256sum(archive());
    Json base = {{"version", "2.0.0"}, {"type", "base"}};
    if (pinned) base.update({{"sha256", m_sha256}, {"size", m_size}});
    write_catalogue(base);
  }
  void write_catalogue(const Json& base) {
    write_file(
        root() / "version-history.json",
        Json{{"latestVersion", "2.0.0"}, {"currentBase", "2.0.0"}, {"versions", {base}}}.dump());
  }
  // Touches the archive on the host: the same bytes, another date (and so
  // another ETag, the way nginx makes it).
  void touch_archive() { fs::last_write_time(archive(), fs::file_time_type::clock::now() - 7200s); }

  // The tree an uninterrupted install of the published archive makes.
  void reference_tree() {
    TempDir elsewhere;
    ContentHost host(root());
    DownloadContext context{m_client, host.url(), m_events, m_blocking};
    ASSERT_TRUE(download_update(context, (elsewhere.path() / "game").string()));
    m_reference = snapshot_tree(elsewhere.path() / "game");
    m_reference.erase(".tolmo-install");
  }
  std::map<std::string, std::string> installed_tree() const {
    auto tree = snapshot_tree(install());
    tree.erase(".tolmo-install");
    return tree;
  }

  Result<void> run(platform::HttpClient& client, const std::string& content_url,
                   std::vector<std::chrono::milliseconds> waits = {},
                   platform::TransferLimits limits = kContentTransferLimits) {
    DownloadContext context{client, content_url, m_events, m_blocking, limits};
    context.retry_waits = std::move(waits);
    return download_update(context, install().string());
  }
  Result<void> run(const std::string& content_url,
                   std::vector<std::chrono::milliseconds> waits = {}) {
    return run(m_client, content_url, std::move(waits));
  }

  // One download of the archive alone, heard by `watcher`.
  Result<void> download(const std::string& content_url, ArchiveWatcher& watcher) {
    DownloadContext context{m_client, content_url, m_events, m_blocking};
    context.retry_waits = {};
    DownloadStep step{content_url + kArchive, "2.0.0", m_sha256, m_size};
    return download_archive(context, step, staged(), &watcher);
  }

  fs::path root() const { return m_content.path(); }
  fs::path archive() const { return root() / "mac/2.0.0.base.zip"; }
  fs::path install() const { return m_install.path() / "game"; }
  fs::path staged() const { return install() / ".patch_tmp/2.0.0.zip"; }
  std::uint64_t staged_size() const {
    std::error_code error;
    auto size = fs::file_size(staged(), error);
    return error ? 0 : size;
  }
  std::string sending_error(const std::string& content_url) const {
    return "error sending request for url (" + content_url + kArchive + ")";
  }

  static inline TempDir* s_fixtures = nullptr;
  TempDir m_content;
  TempDir m_install;
  std::uint64_t m_size = 0;
  std::string m_sha256;
  std::map<std::string, std::string> m_reference;
  RecordingSink m_events;
  WorkerPool m_blocking{"test-blocking", 0, 2};
  platform::CurlHttpClient m_client;
};

// A run cut at 90 % leaves the partial archive and its validator; the next
// run asks for the rest with If-Range on that validator and installs what
// an uninterrupted run installs.
TEST_F(ResumeTest, ANextRunContinuesThePartialArchiveWithTheHostsValidator) {
  Nginx nginx(root());
  struct Case {
    const char* name;
    Json validators;  // our host's; nginx: null
    std::string nginx_prefix;
    bool date;  // If-Range carries a Last-Modified date (else an ETag)
  };
  const Case cases[] = {
      {"our host, ETag", {{"etag", "strong"}}, "", false},
      {"our host, Last-Modified", {{"last_modified", "file"}}, "", true},
      {"our host, both: the ETag is used",
       {{"etag", "strong"}, {"last_modified", "file"}},
       "",
       false},
      {"nginx, ETag", nullptr, "/", false},
      {"nginx, Last-Modified", nullptr, "/no-etag", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(install(), ignored);
    const std::uint64_t cut = m_size * 9 / 10;
    std::unique_ptr<ContentHost> host;
    std::string url;
    if (c.nginx_prefix.empty()) {
      Json mode = c.validators;
      mode["cut_at"] = {cut};
      host = std::make_unique<ContentHost>(root(), Json{{kArchive, mode}});
      url = host->url();
      ASSERT_EQ(run(url).error(), sending_error(url));
    } else {
      url = nginx.url() + (c.nginx_prefix == "/" ? "" : c.nginx_prefix);
      CuttingClient cutting(m_client, cut, 1);
      ASSERT_EQ(run(cutting, url).error(), sending_error(url));
      nginx.take_requests();
    }
    ASSERT_EQ(staged_size(), cut);
    ASSERT_TRUE(fs::exists(resume_record_path(staged())));
    EXPECT_FALSE(fs::exists(install() / "version.txt"));

    ASSERT_TRUE(run(url));
    auto requests = host ? host->take_requests() : nginx.take_requests("/");
    std::erase_if(requests, [](const HostRequest& r) { return !r.path.ends_with(".zip"); });
    if (host) {  // the first run's cut request is in our host's log too
      ASSERT_EQ(requests.size(), 2u);
      requests.erase(requests.begin());
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 206);
    EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(requests[0].if_range.ends_with(" GMT"), c.date) << requests[0].if_range;
    EXPECT_EQ(requests[0].if_range.starts_with("\""), !c.date) << requests[0].if_range;
    // The second run fetched the last tenth alone.
    EXPECT_EQ(requests[0].sent, m_size - cut);
    EXPECT_EQ(installed_tree(), m_reference);
    EXPECT_FALSE(fs::exists(install() / ".patch_tmp"));
  }
}

// Where the host cannot continue what was kept, the archive comes whole and
// the kept bytes are dropped.
TEST_F(ResumeTest, AHostThatIgnoresTheRangeOrChangedTheArchiveSendsItWhole) {
  Nginx nginx(root());
  struct Case {
    const char* name;
    Json host;  // our host's mode for the archive; null: nginx
    std::function<void()> between_runs;
    bool range_asked;
    std::string a_txt;  // data/a.txt after the second run
  };
  const Case cases[] = {
      {"range ignored", {{"etag", "strong"}, {"ranges", false}}, [] {}, true, "a 1"},
      {"re-published, new ETag", {{"etag", "strong"}}, [&] { touch_archive(); }, true, "a 1"},
      {"re-published, new Last-Modified",
       {{"last_modified", "file"}},
       [&] { touch_archive(); },
       true,
       "a 1"},
      {"nginx, re-published", nullptr, [&] { touch_archive(); }, true, "a 1"},
      // The catalogue names another archive: the record no longer fits it.
      {"another archive in the catalogue",
       {{"etag", "strong"}},
       [&] { publish(s_fixtures->path() / "second.zip"); },
       false,
       "a 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(install(), ignored);
    publish(s_fixtures->path() / "first.zip");
    const std::uint64_t cut = m_size * 9 / 10;
    std::unique_ptr<ContentHost> host;
    std::string url = nginx.url();
    CuttingClient cutting(m_client, cut, 1);
    if (!c.host.is_null()) {
      host = std::make_unique<ContentHost>(root(), Json{{kArchive, c.host}});
      url = host->url();
    }
    ASSERT_FALSE(run(cutting, url));
    ASSERT_EQ(staged_size(), cut);
    if (host) host->take_requests();
    nginx.take_requests();
    c.between_runs();

    ASSERT_TRUE(run(url)) << m_events.events().size();
    auto requests = host ? host->take_requests(kArchive) : nginx.take_requests(kArchive);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[0].range.empty(), !c.range_asked);
    EXPECT_EQ(requests[0].sent, m_size);
    EXPECT_EQ(read_file(install() / "data/a.txt"), c.a_txt);
    if (c.a_txt == "a 1") {
      EXPECT_EQ(installed_tree(), m_reference);
    }
  }
}

// The digest covers the kept bytes and the continuation: a wrong
// continuation is fetched whole once more; a second mismatch fails and
// keeps nothing.
TEST_F(ResumeTest, ADigestMismatchAfterAContinuationFetchesTheArchiveWholeOnce) {
  const std::uint64_t cut = m_size / 2;
  const std::string zeros(64, '0');
  struct Case {
    const char* name;
    bool corrupt_continuation;
    bool wrong_pin;  // the catalogue pins a digest no answer has
    std::string error;
  };
  const Case cases[] = {
      {"wrong bytes in the continuation", true, false, ""},
      {"no answer matches the pin", false, true, "is damaged: expected SHA-256 " + zeros},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(install(), ignored);
    if (c.wrong_pin)
      write_catalogue(
          {{"version", "2.0.0"}, {"type", "base"}, {"sha256", zeros}, {"size", m_size}});
    Json mode = {{"etag", "strong"}, {"cut_at", {cut}}};
    if (c.corrupt_continuation) mode["corrupt"] = "first";
    ContentHost host(root(), {{kArchive, mode}});
    ASSERT_FALSE(run(host.url()));
    host.take_requests();

    auto outcome = run(host.url());
    auto requests = host.take_requests(kArchive);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].status, 206);
    EXPECT_EQ(requests[1].status, 200);
    EXPECT_EQ(requests[1].range, "");
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(installed_tree(), m_reference);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
      EXPECT_TRUE(fs::is_empty(install() / ".patch_tmp"));
    }
  }
}

// Within one run a pinned archive whose transfer breaks off is tried again,
// continued where the host gave a validator, whole where it gave none; the
// last failure ends the run with the client's text.
TEST_F(ResumeTest, WithinARunABrokenTransferIsTriedAgain) {
  const std::uint64_t a = m_size / 3, b = m_size * 2 / 3;
  const std::vector<std::chrono::milliseconds> waits = {1ms, 2ms, 4ms};
  struct Case {
    const char* name;
    Json host;
    // status/range of each request: "200", "206 N" (continued from N)
    std::vector<std::string> requests;
    bool installed;
    std::uint64_t kept;  // the staged file's length after a failed run
  };
  const Case cases[] = {
      {"two cuts, continued",
       {{"etag", "strong"}, {"cut_at", {a, b}}},
       {"200", "206 " + std::to_string(a), "206 " + std::to_string(b)},
       true,
       0},
      // Early in the body, so that the speed falls below the limit at once.
      {"a stall, continued", {{"etag", "strong"}, {"stall_at", {50}}}, {"200", "206 50"}, true, 0},
      {"no validator: whole again", {{"cut_at", {a}}}, {"200", "200"}, true, 0},
      {"cut on every try",
       {{"etag", "strong"}, {"cut_at", {a, a, a, a, a}}},
       {"200", "206 " + std::to_string(a), "206 " + std::to_string(a), "206 " + std::to_string(a)},
       false,
       a},
      // Without a declared length: the body ends at the catalogue's length
      // though the connection stays open, and a close that cuts it short
      // is a cut like any other.
      {"no length, kept open after the last byte",
       {{"etag", "strong"}, {"length", "none"}, {"stall_at", {m_size}}},
       {"200"},
       true,
       0},
      {"no length, closed early",
       {{"etag", "strong"}, {"length", "none"}, {"cut_at", {a}}},
       {"200", "206 " + std::to_string(a)},
       true,
       0},
      // A partial archive no later run could continue is not kept.
      {"cut on every try, no validator",
       {{"cut_at", {a, a, a, a, a}}},
       {"200", "200", "200", "200"},
       false,
       0},
  };
  platform::TransferLimits quick{
      .connect_timeout_seconds = 5, .low_speed_bytes_per_second = 100, .low_speed_seconds = 1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(install(), ignored);
    m_events.clear();
    ContentHost host(root(), {{kArchive, c.host}});
    auto outcome = run(m_client, host.url(), waits, quick);
    std::vector<std::string> seen;
    for (const auto& request : host.take_requests()) {
      if (!request.path.ends_with(".zip")) continue;
      std::string line = std::to_string(request.status);
      if (!request.range.empty()) line += " " + request.range.substr(6, request.range.size() - 7);
      seen.push_back(line);
    }
    EXPECT_EQ(seen, c.requests);
    if (c.installed) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(installed_tree(), m_reference);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), sending_error(host.url()));
      EXPECT_EQ(staged_size(), c.kept);
      EXPECT_EQ(fs::exists(staged()), c.kept > 0);
      EXPECT_EQ(fs::exists(resume_record_path(staged())), c.kept > 0);
    }
  }

  // nginx continues a transfer cut within the run.
  fs::remove_all(install());
  Nginx nginx(root());
  CuttingClient cutting(m_client, a, 1);
  ASSERT_TRUE(run(cutting, nginx.url(), waits));
  auto requests = nginx.take_requests(kArchive);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].status, 206);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(a) + "-");
  EXPECT_EQ(installed_tree(), m_reference);
}

// An archive the catalogue does not pin (no digest, or no size) is fetched
// whole by one request, and a transfer that breaks off ends the run and
// leaves what arrived. With a strong validator from its host the next run
// continues it by an If-Range request, as a pinned one; without one (a weak
// ETag, a Last-Modified no older than the answer) it is fetched whole.
TEST_F(ResumeTest, ArchivesThatAreNotPinnedAreContinuedOnlyWithAStrongValidator) {
  const std::uint64_t cut = m_size / 2;
  const Json entries[] = {
      {{"version", "2.0.0"}, {"type", "base"}},
      {{"version", "2.0.0"}, {"type", "base"}, {"sha256", m_sha256}},
      {{"version", "2.0.0"}, {"type", "base"}, {"size", m_size}},
  };
  struct Validators {
    const char* name;
    Json mode;
    bool continued;
  };
  const Validators validators[] = {
      {"etag", {{"etag", "strong"}}, true},
      {"last-modified", {{"last_modified", "file"}}, true},
      {"weak only", {{"etag", "weak"}, {"last_modified", "now"}}, false},
  };
  for (const Json& entry : entries) {
    for (const Validators& validator : validators) {
      SCOPED_TRACE(entry.dump() + " " + validator.name);
      std::error_code ignored;
      fs::remove_all(install(), ignored);
      write_catalogue(entry);
      Json mode = validator.mode;
      mode["cut_at"] = {cut};
      ContentHost host(root(), {{kArchive, mode}});
      auto outcome = run(host.url(), {0ms, 0ms, 0ms});
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), sending_error(host.url()));
      EXPECT_EQ(host.take_requests(kArchive).size(), 1u);
      EXPECT_EQ(staged_size(), cut);
      EXPECT_EQ(fs::exists(resume_record_path(staged())), validator.continued);

      ASSERT_TRUE(run(host.url()));
      auto requests = host.take_requests(kArchive);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].status, validator.continued ? 206 : 200);
      EXPECT_EQ(requests[0].range, validator.continued ? "bytes=" + std::to_string(cut) + "-" : "");
      EXPECT_EQ(installed_tree(), m_reference);
    }
  }
}

// An archive without a digest whose continuation does not make it (the
// entries' CRC-32 fail as it is applied) is fetched whole once more.
TEST_F(ResumeTest, AnUnpinnedContinuationThatFailsItsEntriesIsFetchedWholeOnce) {
  const std::uint64_t cut = m_size / 2;
  write_catalogue({{"version", "2.0.0"}, {"type", "base"}, {"size", m_size}});
  ContentHost host(root(),
                   {{kArchive, {{"etag", "strong"}, {"cut_at", {cut}}, {"corrupt", "all"}}}});
  ASSERT_FALSE(run(host.url(), {0ms, 0ms, 0ms}));
  ASSERT_TRUE(fs::exists(resume_record_path(staged())));
  host.take_requests(kArchive);

  ASSERT_TRUE(run(host.url()));
  auto requests = host.take_requests(kArchive);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].status, 206);
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_EQ(requests[1].range, "");
  EXPECT_EQ(installed_tree(), m_reference);
}

// The watcher hears the kept bytes before any new one, and restarted()
// whenever what it heard of is void.
TEST_F(ResumeTest, TheWatcherHearsKeptBytesFirstAndEveryRestart) {
  const std::uint64_t cut = m_size / 2;
  const std::string n = std::to_string(cut), all = std::to_string(m_size);
  struct Case {
    const char* name;
    Json host;
    std::vector<std::string> heard;  // by the second download
  };
  const Case cases[] = {
      {"continued", {{"etag", "strong"}}, {"grown " + n + ".." + all}},
      {"range ignored",
       {{"etag", "strong"}, {"ranges", false}},
       {"grown " + n + ".." + n, "restarted", "grown 0.." + all}},
      {"wrong continuation",
       {{"etag", "strong"}, {"corrupt", "first"}},
       {"grown " + n + ".." + all, "restarted", "grown 0.." + all}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(install(), ignored);
    Json settings = c.host;
    settings["cut_at"] = {cut};
    ContentHost host(root(), {{kArchive, settings}});
    RecordingWatcher first, second;
    ASSERT_FALSE(download(host.url(), first));
    EXPECT_EQ(first.lines(), std::vector<std::string>{"grown 0.." + n});
    ASSERT_TRUE(download(host.url(), second));
    EXPECT_EQ(second.lines(), c.heard);
    EXPECT_EQ(sha256sum(staged()), m_sha256);
  }
}

// The watcher hears of the archive's bytes while they arrive, block by
// block, and never of a byte the file does not hold yet.
TEST_F(ResumeTest, TheWatcherHearsTheArchiveGrowAsItArrives) {
  class CheckingWatcher final : public ArchiveWatcher {
   public:
    explicit CheckingWatcher(fs::path file) : m_file(std::move(file)) {}
    void grown(std::uint64_t bytes) override {
      std::error_code error;
      const std::uint64_t held = fs::file_size(m_file, error);
      if (error || held < bytes) told_ahead = true;
      if (bytes > 0) counts.push_back(bytes);
    }
    void restarted() override { counts.clear(); }
    std::vector<std::uint64_t> counts;
    bool told_ahead = false;

   private:
    fs::path m_file;
  };
  ContentHost host(root());
  CheckingWatcher watcher(staged());
  ASSERT_TRUE(download(host.url(), watcher));
  EXPECT_FALSE(watcher.told_ahead);
  ASSERT_FALSE(watcher.counts.empty());
  EXPECT_EQ(watcher.counts.back(), m_size);
  EXPECT_TRUE(std::is_sorted(watcher.counts.begin(), watcher.counts.end()));
  // 1.6 MB: several blocks before the end.
  EXPECT_GE(watcher.counts.size(), 3u);
}

// A download that is refused keeps no partial archive: a disk that fills
// (here: the file size limit) while it is written.
TEST_F(ResumeTest, AWriteThatFailsDeletesThePartialArchive) {
  ContentHost host(root());
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  for (bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    std::error_code ignored;
    fs::remove_all(install(), ignored);
    publish(s_fixtures->path() / "first.zip", pinned);
    fs::create_directories(install() / ".patch_tmp");
    struct rlimit limited = before;
    limited.rlim_cur = 256 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto outcome = run(host.url(), {0ms, 0ms, 0ms});
    ::setrlimit(RLIMIT_FSIZE, &before);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "File too large (os error 27)");
    EXPECT_FALSE(fs::exists(staged()));
    EXPECT_FALSE(fs::exists(resume_record_path(staged())));
  }
  ::signal(SIGXFSZ, old_handler);
}

// An answer without Content-Length is checked for space against the
// catalogue's size, before anything is written.
TEST_F(ResumeTest, TheCataloguesSizeIsCheckedForSpaceWhenNoLengthIsDeclared) {
  const std::uint64_t huge = 1'000'000'000'000'000'000ull;
  write_catalogue({{"version", "2.0.0"}, {"type", "base"}, {"sha256", m_sha256}, {"size", huge}});
  ContentHost host(root(), {{kArchive, {{"etag", "strong"}, {"length", "none"}}}});
  auto outcome = run(host.url());
  ASSERT_FALSE(outcome);
  const std::string start = "Not enough disk space to install the game: 1.0 EB needed, ";
  EXPECT_TRUE(outcome.error().starts_with(start)) << outcome.error();
  EXPECT_FALSE(fs::exists(staged()));
}

TEST(ResumeRecord, ReadsBackExactlyWhatItWrites) {
  const ResumeRecord record{"https://host/mac/2.0.0.base.zip", std::string(64, 'a'), 1234,
                            "Sun, 03 Jan 2027 01:00:00 GMT"};
  EXPECT_EQ(parse_resume_record(format_resume_record(record)), record);
  std::string text = format_resume_record(record);
  for (const std::string& broken :
       {text.substr(0, text.size() - 1), text + "x\n", "tolmo-resume 2" + text.substr(14),
        text.substr(0, text.find("size ")) + "size 12x\nvalidator v\n",
        text.substr(0, text.find("size ")) + "size 01234\nvalidator v\n",
        text.substr(0, text.find("validator ")) + "validator \n"}) {
    EXPECT_FALSE(parse_resume_record(broken)) << broken;
  }
}

TEST(ResumeRecord, TakesOnlyStrongValidators) {
  struct Case {
    std::vector<platform::HttpHeader> headers;
    std::optional<std::string> validator;
  };
  const std::string date = "Sun, 03 Jan 2027 01:00:00 GMT";
  const std::string earlier = "Sun, 03 Jan 2027 00:59:59 GMT";
  const Case cases[] = {
      {{{"ETag", "\"abc\""}, {"Last-Modified", earlier}, {"Date", date}}, "\"abc\""},
      {{{"ETag", "W/\"abc\""}, {"Last-Modified", earlier}, {"Date", date}}, std::nullopt},
      {{{"Last-Modified", earlier}, {"Date", date}}, earlier},
      // Within the second the answer was made: not strong.
      {{{"Last-Modified", date}, {"Date", date}}, std::nullopt},
      {{{"Last-Modified", earlier}}, std::nullopt},
      {{{"Last-Modified", "yesterday-ish"}, {"Date", date}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    platform::HttpResponseHead head;
    head.status = 200;
    head.headers = c.headers;
    EXPECT_EQ(range_validator(head), c.validator);
  }
}

TEST(ResumeRecord, ReadsContentRanges) {
  EXPECT_EQ(parse_content_range("bytes 10-99/100"), (ContentRange{10, 99, 100}));
  EXPECT_EQ(parse_content_range("bytes 0-0/*"), (ContentRange{0, 0, std::nullopt}));
  for (const char* bad : {"bytes 10-99/99", "bytes 10-9/100", "bytes */100", "items 0-1/2",
                          "bytes 1-2", "bytes -1-2/3", "bytes 1-2/3 ", ""}) {
    EXPECT_FALSE(parse_content_range(bad)) << bad;
  }
}

}  // namespace
}  // namespace tolmo::updater
