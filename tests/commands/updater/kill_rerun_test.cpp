// SPDX-License-Identifier: MIT
// The launcher killed (SIGKILL) at random moments of a multi-step update,
// then run again, must always end with exactly the tree a clean update
// makes. tolmo-invoke stands in for the launcher process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "../../support/updater/updater_test_support.h"

namespace tolmo::updater {
namespace {

using test::Child;
using test::read_file;
using test::snapshot_tree;
using test::TempDir;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTrials = 20;

// The tree as snapshot_tree() gives it, but for where each recorded entry's
// data begins: a file an update kept as it stood is recorded without it
// (the repair reads the entry's local header), one it fetched with it, and
// which of the two a file was depends on where a kill landed.
std::map<std::string, std::string> installed_tree(const fs::path& dir) {
  auto tree = snapshot_tree(dir);
  auto record = tree.find(".tolmo-record");
  if (record == tree.end()) return tree;
  const std::string prefix = "f 0644 ";
  Json parsed = Json::parse(record->second.substr(prefix.size()), nullptr, false);
  if (!parsed.is_object()) return tree;
  for (Json& file : parsed["files"]) file[6] = nullptr;
  record->second = prefix + parsed.dump();
  return tree;
}
constexpr const char* kLatest = "1.3";

class KillAndRerunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Child maker({"/usr/bin/python3", TOLMO_SOURCE_DIR "/tests/support/updater/make_chain.py",
                 m_content.path().string()});
    ASSERT_EQ(maker.wait(), 0);
    // Published as a content host would: every archive hashed, the
    // catalogue signed, and the runs trusting that key alone.
    const fs::path pub = m_keys.path() / "content.pub", secret = m_keys.path() / "content.key";
    Child keys({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret.string()},
               Child::Output::Discard);
    ASSERT_EQ(keys.wait(), 0);
    Child publisher(
        {"/usr/bin/python3", TOLMO_SOURCE_DIR "/tools/publish/tolmo-publish-catalogue",
         (m_content.path() / "version-history.json").string(), "--sign", secret.string()},
        Child::Output::Discard);
    ASSERT_EQ(publisher.wait(), 0);
    ASSERT_NE(read_file(m_content.path() / "version-history.json").find("\"sha256\""),
              std::string::npos);
    const std::string encode = "base64 -w0 '" + pub.string() + "' > '" + pub.string() + ".b64'";
    ASSERT_EQ(std::system(encode.c_str()), 0);
    m_pubkey = read_file(pub.string() + ".b64");
    m_nginx = std::make_unique<test::Nginx>(m_content.path());
  }

  std::unique_ptr<Child> start_run(const fs::path& install) {
    return std::make_unique<Child>(
        std::vector<std::string>{TOLMO_BINARY_DIR "/tools/tolmo-invoke", "--content-url",
                                 m_nginx->url(), "--content-pubkey", m_pubkey, "download_update",
                                 Json{{"installDir", install.string()}}.dump()},
        Child::Output::Discard);
  }

  // Runs download_update until the latest version is installed (a base run
  // stops at the base, so that takes two runs). With a kill time, the run
  // in progress at that moment is killed and the function returns.
  void update(const fs::path& install, std::optional<Clock::duration> kill_after = {}) {
    Clock::time_point start = Clock::now();
    for (int run = 0; run < 4; ++run) {
      auto child = start_run(install);
      int status = 0;
      while (!child->poll(status)) {
        if (kill_after && Clock::now() - start >= *kill_after) {
          child->kill_now();
          child->wait();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      ASSERT_EQ(status, 0) << "run " << run << " failed";
      if (read_file(install / "version.txt") == kLatest) return;
    }
    FAIL() << "not at the latest version after four runs";
  }

  TempDir m_content;
  TempDir m_keys;
  std::string m_pubkey;
  std::unique_ptr<test::Nginx> m_nginx;
};

TEST_F(KillAndRerunTest, EveryKilledUpdateConvergesToTheCleanTree) {
  TempDir reference;
  Clock::time_point start = Clock::now();
  update(reference.path() / "Tolmo");
  Clock::duration clean = Clock::now() - start;
  auto expected = installed_tree(reference.path() / "Tolmo");
  ASSERT_EQ(expected.at("version.txt"), std::string("f 0644 ") + kLatest);

  // TOLMO_KILL_SEED repeats the kill moments of an earlier run.
  const char* seed_text = std::getenv("TOLMO_KILL_SEED");
  const unsigned seed = seed_text ? std::strtoul(seed_text, nullptr, 10) : std::random_device{}();
  std::mt19937 random(seed);
  // Kills late in the window would often land after the update has ended.
  std::uniform_int_distribution<long long> moment(0, clean.count() * 9 / 10);
  std::map<std::string, int> landed;  // what a kill left behind, for the log
  // TOLMO_KILL_TRIALS runs more trials on demand.
  const char* trials_text = std::getenv("TOLMO_KILL_TRIALS");
  const int trials = trials_text ? std::atoi(trials_text) : kTrials;
  for (int trial = 0; trial < trials; ++trial) {
    TempDir dir;
    fs::path install = dir.path() / "Tolmo";
    Clock::duration kill_after(moment(random));
    update(install, kill_after);
    std::string state = fs::exists(install / "version.txt")
                            ? "at " + read_file(install / "version.txt")
                            : std::string("not installed");
    if (fs::exists(install / ".patch_tmp")) state += ", staging left";
    ++landed[state];

    update(install);
    ASSERT_EQ(installed_tree(install), expected)
        << "seed " << seed << ", trial " << trial << " killed after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(kill_after).count() << " ms ("
        << state << ")";
  }
  std::string summary;
  for (const auto& [state, count] : landed)
    summary += "\n  " + state + ": " + std::to_string(count);
  std::cout << "clean update: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(clean).count()
            << " ms; states left by the kills:" << summary << "\n";
}

}  // namespace
}  // namespace tolmo::updater
