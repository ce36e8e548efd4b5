// SPDX-License-Identifier: MIT
// The signed catalogue against a loopback HTTPS server, with keys and
// signatures made by the minisign tool: both check_version and
// download_update verify the bytes before reading them, and refuse one
// signed before a catalogue they accepted already.
#include "commands/updater/catalogue/catalogue_signature.h"

#include <gtest/gtest.h>

#include "../../support/updater/updater_test_support.h"
#include "commands/updater/catalogue/catalogue_timestamps.h"
#include "commands/updater/check_version.h"
#include "commands/updater/download_update.h"
#include "commands/updater/repair_install.h"
#include "invoke_runner.h"
#include "platform/curl_http_client.h"
#include "test_servers.h"

namespace tolmo::updater {
namespace {

using test::read_file;
using test::RecordingSink;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// A failing command marks the test as failed, but ASSERT_EQ returns only from this helper, so the
// caller goes on to its next step.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

struct Key {
  std::string pubkey;  // base64 of the .pub file, as the build setting holds it
  fs::path secret;
};

// `-W` makes a key without a password, so no prompt stops the run, and `-w0` keeps the base64 on
// one line. The .pub file stays in `dir`, where a test later reads its key id.
Key make_key(const fs::path& dir, const std::string& name) {
  Key key{"", dir / (name + ".key")};
  fs::path pub = dir / (name + ".pub");
  shell("minisign -G -W -p '" + pub.string() + "' -s '" + key.secret.string() + "' >/dev/null");
  shell("base64 -w0 '" + pub.string() + "' > '" + pub.string() + ".b64'");
  key.pubkey = read_file(pub.string() + ".b64");
  return key;
}

constexpr const char* kSignedAt = "timestamp:1767225600\tcatalogue";  // 2026-01-01

// minisign's signature file over `text`, with `comment` as its trusted
// comment (a tab in it stays a tab).
std::string sign(const fs::path& dir, const Key& key, const std::string& text,
                 const std::string& comment = kSignedAt) {
  fs::path file = dir / "signed.json";
  write_file(file, text);
  shell("minisign -S -s '" + key.secret.string() + "' -m '" + file.string() + "' -x '" +
        file.string() + ".minisig' -t \"$(printf '" + comment + "')\" >/dev/null");
  return read_file(file.string() + ".minisig");
}

class SignedCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    client = std::make_unique<platform::CurlHttpClient>(
        platform::CurlHttpClient::Options{server->ca_file()});
    trusted = make_key(keys.path(), "trusted");
    other = make_key(keys.path(), "other");
    fs::path archive = keys.path() / "base.zip";
    test::make_zip(archive, {{"data/a.txt", "a 2.0.0"}});
    server->answer_file("/mac/2.0.0.base.zip", archive.string());
    archive_sha256 = sha256_hex(archive);
    archive_size = fs::file_size(archive);
  }

  // sha256sum prints the hash and then the file name; the pipe keeps the 64 hex digits and drops
  // the newline, so the value can go into the JSON as it is.
  static std::string sha256_hex(const fs::path& file) {
    fs::path out = file.string() + ".sha";
    shell("sha256sum '" + file.string() + "' | cut -c1-64 | tr -d '\\n' > '" + out.string() + "'");
    return read_file(out);
  }

  std::string catalogue(bool with_hash, bool with_size = true) const {
    Json entry = {{"version", "2.0.0"}, {"type", "base"}};
    if (with_hash) entry["sha256"] = archive_sha256;
    if (with_size) entry["size"] = archive_size;
    return Json{{"latestVersion", "2.0.0"}, {"currentBase", "2.0.0"}, {"versions", {entry}}}.dump();
  }

  // The paths requested since the last call.
  std::vector<std::string> requested() {
    std::vector<std::string> paths;
    for (const auto& request : server->take_requests()) paths.push_back(request.path);
    return paths;
  }

  TempDir keys;
  TempDir installs;
  TempDir data;  // the launcher's data folder
  std::unique_ptr<testing::ScriptedServer> server;
  std::unique_ptr<platform::CurlHttpClient> client;
  Key trusted, other;
  std::string archive_sha256;
  std::uint64_t archive_size = 0;
  RecordingSink events;
  WorkerPool blocking{"test-blocking", 0, 2};
};

TEST_F(SignedCatalogueTest, TheCatalogueIsReadOnlyWhenItsSignatureVerifies) {
  const std::string catalogue_url = server->url() + "/version-history.json";
  const std::string signature_url = catalogue_url + ".minisig";
  const std::string signed_text = catalogue(true);
  const std::string good = sign(keys.path(), trusted, signed_text);
  std::string tampered_text = signed_text;
  tampered_text[tampered_text.find("2.0.0")] = '3';
  std::string tampered_comment = good;
  tampered_comment.replace(good.find("\tcatalogue"), 10, "\tcatalogUE");
  // The key id from the public key's comment line, where minisign writes it
  // without leading zeros; the texts show all 16 digits.
  auto key_id = [&](const char* name) {
    std::string pub = read_file(keys.path() / name);
    std::size_t from = pub.find("key ") + 4;
    std::string id = pub.substr(from, pub.find('\n', from) - from);
    return std::string(id.size() < 16 ? 16 - id.size() : 0, '0') + id;
  };
  auto other_id = [&] { return key_id("other.pub"); };
  auto trusted_id = [&] { return key_id("trusted.pub"); };

  struct Case {
    const char* name;
    std::string served;                    // the catalogue's bytes
    std::optional<std::string> signature;  // none: 404
    std::string key;                       // empty: no key configured
    std::string error;                     // empty: accepted and installed
    int status = 200;                      // the catalogue's
  };
  const Case cases[] = {
      {"good signature", signed_text, good, trusted.pubkey, ""},
      {"another key", signed_text, sign(keys.path(), other, signed_text), trusted.pubkey,
       "The version catalogue is signed with another key (key id " + other_id() + ", expected " +
           trusted_id() + ")"},
      {"a tampered catalogue byte", tampered_text, good, trusted.pubkey,
       "The version catalogue does not match its signature at " + signature_url},
      {"a tampered trusted comment", signed_text, tampered_comment, trusted.pubkey,
       "The version catalogue does not match its signature at " + signature_url},
      {"missing signature", signed_text, std::nullopt, trusted.pubkey,
       "The version catalogue is not signed: HTTP 404 Not Found fetching " + signature_url},
      {"not a signature", signed_text, "<html>hello</html>", trusted.pubkey,
       "The signature at " + signature_url + " is not a minisign signature"},
      {"no key configured", tampered_text, std::nullopt, "", ""},
      {"unusable key", signed_text, good, "bm90IGEga2V5",
       "The content public key is not a minisign public key"},
      {"a signature without a timestamp", signed_text,
       sign(keys.path(), trusted, signed_text, "catalogue\tlatest:2.0.0"), trusted.pubkey,
       "The signature at " + signature_url + " carries no timestamp"},
      // A signed catalogue is read from a successful answer only, whatever
      // its bytes; without a key, whatever the status.
      {"signed bytes in a 403", signed_text, good, trusted.pubkey,
       "HTTP 403 Forbidden fetching " + catalogue_url, 403},
      {"an error page with a key", "<html>Not Found</html>", good, trusted.pubkey,
       "HTTP 404 Not Found fetching " + catalogue_url, 404},
      {"a 403 without a key", signed_text, std::nullopt, "", "", 403},
      {"an error page without a key", "<html>Forbidden</html>", std::nullopt, "",
       platform::kDecodeErrorText, 403},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->answer("/version-history.json", {c.status, {}, c.served, {}, false});
    if (c.signature) {
      server->answer("/version-history.json.minisig", {200, {}, *c.signature, {}, false});
    } else {
      server->answer("/version-history.json.minisig", {404, {}, "Not Found", {}, false});
    }
    requested();
    fs::path install = installs.path() / std::to_string(run++);

    auto checked = check_version(*client, server->url(), install.string(), kContentTransferLimits,
                                 c.key, data.path());
    DownloadContext context{*client, server->url(), events, blocking};
    context.content_pubkey = c.key;
    context.data_dir = data.path();
    auto downloaded = download_update(context, install.string());
    auto paths = requested();

    const bool signature_asked =
        !c.key.empty() && c.status == 200 && c.error.find("public key") == std::string::npos;
    // The catalogue (and its signature) once for the check, once for the run.
    std::vector<std::string> fetch = {"/version-history.json"};
    if (signature_asked) fetch.push_back("/version-history.json.minisig");
    std::vector<std::string> expected_paths = fetch;
    expected_paths.insert(expected_paths.end(), fetch.begin(), fetch.end());
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ((*checked)["status"], "not_installed");
      ASSERT_TRUE(downloaded) << downloaded.error();
      EXPECT_EQ(read_file(install / "data/a.txt"), "a 2.0.0");
      expected_paths.push_back("/mac/2.0.0.base.zip");
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
      ASSERT_FALSE(downloaded);
      EXPECT_EQ(downloaded.error(), c.error);
      // Nothing planned, nothing downloaded: nothing of the first install
      // is left.
      EXPECT_FALSE(fs::exists(install));
    }
    EXPECT_EQ(paths, expected_paths);
  }
}

TEST_F(SignedCatalogueTest, ASignedCatalogueMustHashAndSizeEveryArchiveItNames) {
  const std::string url = server->url() + "/mac/2.0.0.base.zip";
  struct Case {
    bool with_hash, with_size;
    std::string error;
  };
  const Case cases[] = {
      {false, true, "The signed version catalogue gives no SHA-256 for " + url},
      {true, false, "The signed version catalogue gives no size for " + url},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string text = catalogue(c.with_hash, c.with_size);
    server->answer("/version-history.json", {200, {}, text, {}, false});
    server->answer("/version-history.json.minisig",
                   {200, {}, sign(keys.path(), trusted, text), {}, false});
    fs::path install = installs.path() / ("game" + std::to_string(run++));
    DownloadContext context{*client, server->url(), events, blocking};
    context.content_pubkey = trusted.pubkey;
    context.data_dir = data.path();
    auto downloaded = download_update(context, install.string());
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), c.error);
    for (const auto& path : requested()) EXPECT_NE(path, "/mac/2.0.0.base.zip");
  }
}

// Signing times of the replay tests, a day apart.
constexpr std::uint64_t kDay1 = 1767225600;  // 2026-01-01T00:00:00Z
constexpr std::uint64_t kDay2 = kDay1 + 86400;
constexpr std::uint64_t kDay3 = kDay2 + 86400;

std::string signed_at(std::uint64_t seconds) {
  return "timestamp:" + std::to_string(seconds) + "\tcatalogue";
}

// The text that refuses a catalogue signed on day `older` after one signed
// on day `newer` was accepted.
std::string older_text(const std::string& catalogue_url, int older, int newer) {
  return "The version catalogue at " + catalogue_url +
         " is older than one already accepted (signed 2026-01-0" + std::to_string(older) +
         "T00:00:00Z, the accepted one 2026-01-0" + std::to_string(newer) + "T00:00:00Z)";
}

class CatalogueReplayTest : public SignedCatalogueTest {
 protected:
  // The catalogue at `on`, signed by `key` at `seconds`.
  void serve(testing::ScriptedServer& on, std::uint64_t seconds, const Key& key) {
    const std::string text = catalogue(true);
    on.answer("/version-history.json", {200, {}, text, {}, false});
    on.answer("/version-history.json.minisig",
              {200, {}, sign(keys.path(), key, text, signed_at(seconds)), {}, false});
  }
  void serve(std::uint64_t seconds) { serve(*server, seconds, trusted); }

  Result<void> check(const std::string& url, const Key& key) {
    auto checked = check_version(*client, url, (installs.path() / "checked").string(),
                                 kContentTransferLimits, key.pubkey, data.path());
    if (!checked) return Err(checked.error());
    return {};
  }
  Result<void> check() { return check(server->url(), trusted); }

  // A download into a fresh folder; `install` is where it went.
  Result<void> download(fs::path& install) {
    install = installs.path() / ("run" + std::to_string(m_runs++));
    DownloadContext context{*client, server->url(), events, blocking};
    context.content_pubkey = trusted.pubkey;
    context.data_dir = data.path();
    return download_update(context, install.string());
  }

  std::string catalogue_url() const { return server->url() + "/version-history.json"; }

 private:
  int m_runs = 0;
};

TEST_F(CatalogueReplayTest, OnlyCataloguesSignedNoEarlierThanTheNewestAcceptedAreRead) {
  fs::path install;
  serve(kDay2);
  ASSERT_TRUE(check());

  // Replayed to the check and to a run: neither reads it.
  serve(kDay1);
  auto checked = check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), older_text(catalogue_url(), 1, 2));
  requested();
  auto downloaded = download(install);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), older_text(catalogue_url(), 1, 2));
  EXPECT_FALSE(fs::exists(install / "version.txt"));
  for (const auto& path : requested()) EXPECT_NE(path, "/mac/2.0.0.base.zip");

  // The same catalogue again is read, by both.
  serve(kDay2);
  EXPECT_TRUE(check());
  downloaded = download(install);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(read_file(install / "version.txt"), "2.0.0");

  // A newer one accepted by a run holds for the check as well.
  serve(kDay3);
  downloaded = download(install);
  ASSERT_TRUE(downloaded) << downloaded.error();
  serve(kDay2);
  checked = check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), older_text(catalogue_url(), 2, 3));
}

// A repair reads the catalogue as a run does: one older than the newest
// accepted puts nothing back.
TEST_F(CatalogueReplayTest, ARepairReadsNoCatalogueOlderThanTheNewestAccepted) {
  fs::path install;
  serve(kDay2);
  ASSERT_TRUE(download(install));
  write_file(install / "data/a.txt", "changed");
  DownloadContext context{*client, server->url(), events, blocking};
  context.content_pubkey = trusted.pubkey;
  context.data_dir = data.path();

  serve(kDay1);
  auto repaired = repair_install_command(context, install.string());
  ASSERT_FALSE(repaired);
  EXPECT_NE(repaired.error().find(older_text(catalogue_url(), 1, 2)), std::string::npos)
      << repaired.error();
  EXPECT_EQ(read_file(install / "data/a.txt"), "changed");

  serve(kDay2);
  repaired = repair_install_command(context, install.string());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(read_file(install / "data/a.txt"), "a 2.0.0");
}

TEST_F(CatalogueReplayTest, EachKeyAndContentAddressKeepsItsOwnNewestCatalogue) {
  auto started = testing::ScriptedServer::start();
  ASSERT_TRUE(started) << started.error();
  testing::ScriptedServer& elsewhere = **started;
  serve(kDay2);
  ASSERT_TRUE(check());

  // Another content host, and another key at the same host, start afresh.
  serve(elsewhere, kDay1, trusted);
  auto checked = check(elsewhere.url(), trusted);
  EXPECT_TRUE(checked) << checked.error();
  serve(*server, kDay1, other);
  checked = check(server->url(), other);
  EXPECT_TRUE(checked) << checked.error();

  // Neither moved the record of the first.
  serve(kDay1);
  checked = check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), older_text(catalogue_url(), 1, 2));
  serve(elsewhere, kDay1, trusted);
  EXPECT_TRUE(check(elsewhere.url(), trusted));
}

// The launcher keeps its records in its own folder of the user's data
// folder, so a replay is refused by a later run of the program too.
TEST_F(CatalogueReplayTest, ALaterRunOfTheLauncherRefusesTheReplayToo) {
  auto run = [&] {
    return testing::run_invoke({"--content-url", server->url(), "--ca-file", server->ca_file(),
                                "--content-pubkey", trusted.pubkey, "check_version",
                                Json{{"installDir", (installs.path() / "game").string()}}.dump()},
                               {{"XDG_DATA_HOME", data.path().string()}});
  };
  serve(kDay2);
  auto first = run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->exit_status, 0) << first->describe();
  EXPECT_TRUE(fs::exists(data.path() / "com.tolmo.launcher" / kCatalogueTimestampsFile));

  serve(kDay1);
  auto replayed = run();
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(replayed->describe(), "error: " + older_text(catalogue_url(), 1, 2));
}

}  // namespace
}  // namespace tolmo::updater
