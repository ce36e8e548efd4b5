// SPDX-License-Identifier: MIT
#include "commands/launcher/launch_game.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "commands/updater/folder/install_lock.h"
#include "invoke_runner.h"
#include "platform/curl_http_client.h"
#include "test_servers.h"

namespace tolmo::launcher {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedServer;

// Tests starting the game: a launcher token is fetched, written to a private file, the game or an
// opener is started detached, and the exit callback is called. Shell scripts stand in for the
// started programs and record their arguments, the token file and their signal state, so the tests
// can see what existed at the moment of the start. Because those programs run on their own, tests
// wait for a marker file before reading the records. The fixture calls the command in-process with
// a collected exit status; the last test runs it through tolmo-invoke.
std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Creates the parent directories and replaces earlier content. The temporary stream is closed by
// the end of the statement, so the file can be read or run right after.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat so that a symbolic link reports its own mode and not its target's. A path that cannot
// be examined gives 0, which no test here expects.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Waits for a file that a detached program writes; the wait only guards
// against a hang.
bool eventually_exists(const fs::path& path) {
  // 400 tries of 50 ms give up after about 20 seconds.
  for (int i = 0; i < 400; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A program that notes what it was started with and what the token file
// held at that moment, then stays until it is released.
void write_recording_program(const fs::path& program, const fs::path& record_dir,
                             const fs::path& token_file) {
  std::string script = "#!/bin/sh\n";
  // It lets go of the output it inherits, which the test runner watches.
  script += "exec >/dev/null 2>&1\n";
  // The paths go between single quotes in the script, so they must not contain one themselves.
  script += "record='" + record_dir.string() + "'\n";
  script += "token='" + token_file.string() + "'\n";
  // The started marker is touched after args, mode, signals and token, so whoever sees it can read
  // those four complete. Without arguments the loop still creates an empty args file. The signal
  // lines are those of grep itself, which inherits blocked and ignored signals from the shell. The
  // wait for release ends after 200 rounds of 0.1 s, so a forgotten program is gone after about 20
  // seconds.
  script += R"(for arg in "$@"; do printf '%s\n' "$arg"; done > "$record/args"
stat -c %a "$token" > "$record/mode"
grep -E '^Sig(Blk|Ign):' /proc/self/status > "$record/signals"
cat "$token" > "$record/token"
touch "$record/started"
for _ in $(seq 200); do [ -e "$record/release" ] && break; sleep 0.1; done
touch "$record/finished"
)";
  write_file(program, script);
  // The file is created without execute permission, so it cannot be started before this.
  fs::permissions(program, fs::perms::owner_all);
}

class LaunchGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ScriptedServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    http = std::make_unique<platform::CurlHttpClient>(
        platform::CurlHttpClient::Options{server->ca_file()});
    fs::create_directories(temp_dir());
    fs::create_directories(bin_dir());
    fs::create_directories(record_dir());
    // The macOS way, through `open` on the search path; Linux's own is
    // tested below.
    settings = {temp_dir(), bin_dir().string(), GameStarter::SystemOpener};
    // Only the path is set here. The directory does not exist until a test creates it, and most
    // launches through the opener work without it.
    install_dir = (root.path() / "install").string();
    answer_token("launch-token");
  }

  // Lets a program that is still waiting run to its end instead of using up its full wait. This
  // runs before the members, and with them the temporary root, are destroyed.
  void TearDown() override { write_file(record_dir() / "release", ""); }

  fs::path temp_dir() const { return root.path() / "tmp"; }
  fs::path bin_dir() const { return root.path() / "bin"; }
  fs::path record_dir() const { return root.path() / "record"; }
  fs::path token_file() const { return temp_dir() / "tolmo_launch.token"; }

  // Tests call this again before a launch to change the token that SetUp arranged.
  void answer_token(const std::string& token) {
    server->answer_json("/auth/launcher-token", 200, {{"token", token}});
  }
  void install_fake_opener() {
    write_recording_program(bin_dir() / "open", record_dir(), token_file());
  }

  // The callback stands in for ending the process: it only collects the status, so a test can
  // check both that an exit was asked for and how often.
  Result<Json> launch(const std::string& dir, const std::string& session = "session-1") {
    return launch_game_command(*http, server->url(), dir, session, settings,
                               [&](int status) { exits.push_back(status); });
  }

  // Declared first and so destroyed last, after the server and the client whose settings point to
  // files and directories.
  testing::TempDir root;
  std::unique_ptr<ScriptedServer> server;
  std::unique_ptr<platform::CurlHttpClient> http;
  LaunchSettings settings;
  std::string install_dir;
  std::vector<int> exits;
};

TEST_F(LaunchGameTest, WritesTheTokenStartsTheOpenerWithoutWaitingAndExits) {
  install_fake_opener();
  // The quotes and the multi-byte check mark show that the file holds the decoded token itself,
  // not its JSON form.
  answer_token("launch-\u2713\"1\"");
  auto outcome = launch(install_dir);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->is_null());
  // The opener is still running: it waits for a release that comes later.
  EXPECT_FALSE(fs::exists(record_dir() / "finished"));
  EXPECT_EQ(exits, std::vector<int>{0});

  EXPECT_EQ(read_file(token_file()), "launch-\u2713\"1\"");
  EXPECT_EQ(mode_of(token_file()), 0600);
  // The program is detached, so its records may not be there yet when launch returns.
  ASSERT_TRUE(eventually_exists(record_dir() / "started"));
  EXPECT_EQ(read_file(record_dir() / "args"), install_dir + "/Tolmo.app\n");
  // What the opener found at its start: the whole token, private.
  EXPECT_EQ(read_file(record_dir() / "mode"), "600\n");
  EXPECT_EQ(read_file(record_dir() / "token"), "launch-\u2713\"1\"");

  auto seen = server->take_requests();
  // One launch makes one request, and the session argument travels in its Authorization header.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer session-1");
}

TEST_F(LaunchGameTest, StartsNothingWhileARunHoldsTheInstallDirectory) {
  install_fake_opener();
  fs::create_directories(install_dir);
  {
    // Here the lock is held by this very process, and the launch must still be refused. The end of
    // the block releases it before the second holder starts.
    auto lock = updater::InstallLock::acquire(install_dir);
    ASSERT_TRUE(lock) << lock.error();
    auto refused = launch(install_dir);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kInstallBusyText);
  }
  {
    // Another launcher's run, as it stands once it has named itself: the
    // directory's lock and the locked side file that names the run.
    testing::ChildProcess::Options options;
    // The script locks the directory, then writes and locks the side file, and prints its line
    // only when it has both. Reading standard input keeps it alive, and the kernel drops both
    // locks when it ends. With -c, sys.argv[1] is the install directory given last.
    options.argv = {"/usr/bin/python3", "-c",
                    "import fcntl,os,sys,time\n"
                    "fd=os.open(sys.argv[1],os.O_RDONLY)\n"
                    "fcntl.flock(fd,fcntl.LOCK_EX)\n"
                    "os.makedirs(sys.argv[1]+'/.patch_tmp',exist_ok=True)\n"
                    "run=os.open(sys.argv[1]+'/.patch_tmp/.tolmo-run',os.O_RDWR|os.O_CREAT,0o600)\n"
                    "os.write(run,b'download')\n"
                    "fcntl.flock(run,fcntl.LOCK_EX)\n"
                    "print('locked',flush=True)\n"
                    "sys.stdin.read()\n",
                    install_dir};
    auto holder = testing::ChildProcess::start(options);
    ASSERT_TRUE(holder) << holder.error();
    // Without this wait the launch could run before the other process has its locks, and would
    // then succeed.
    ASSERT_TRUE((*holder)->wait_for_line([](const std::string& line) { return line == "locked"; }));
    auto refused = launch(install_dir);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kInstallBusyText);
  }
  // A refused launch leaves the launcher open as well: no program was started and no exit was
  // requested.
  EXPECT_FALSE(fs::exists(record_dir() / "started"));
  EXPECT_TRUE(exits.empty());

  // Once the runs have ended, the game starts; the look at the lock left
  // none behind.
  ASSERT_TRUE(launch(install_dir));
  // The lock can be taken again in the same process, which would fail if launch had kept its own.
  EXPECT_TRUE(updater::InstallLock::acquire(install_dir));
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(LaunchGameTest, TrailingSeparatorGivesOneSeparator) {
  install_fake_opener();
  // The opener must get install/Tolmo.app and not install//Tolmo.app.
  ASSERT_TRUE(launch(install_dir + "/"));
  ASSERT_TRUE(eventually_exists(record_dir() / "started"));
  EXPECT_EQ(read_file(record_dir() / "args"), install_dir + "/Tolmo.app\n");
}

TEST_F(LaunchGameTest, ReplacesAnEarlierLongerFileAndMakesItPrivate) {
  install_fake_opener();
  // The old content is longer than "new", so a write without truncation would leave its tail. The
  // mode 0644 set next shows that an existing file is tightened to 0600, not just a newly created
  // one.
  write_file(token_file(), "an-earlier-and-much-longer-token");
  fs::permissions(token_file(), fs::perms(0644));
  answer_token("new");
  ASSERT_TRUE(launch(install_dir));
  EXPECT_EQ(read_file(token_file()), "new");
  EXPECT_EQ(mode_of(token_file()), 0600);

  // An empty launcher token gives an empty file, and the game starts.
  answer_token("");
  ASSERT_TRUE(launch(install_dir));
  EXPECT_EQ(read_file(token_file()), "");
  // Two successful launches, one exit request with status 0 from each.
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
}

TEST_F(LaunchGameTest, AFailedTokenRequestWritesAndStartsNothing) {
  install_fake_opener();
  struct Case {
    Json answer;
    std::string error;
  };
  // With status 401 the error text in the answer is passed on; an answer without one gives the
  // fixed fallback text.
  const std::vector<Case> cases = {
      {{{"error", "Session invalid or expired."}}, "Session invalid or expired."},
      {Json::object(), "Failed to get launcher token."},
  };
  for (const auto& c : cases) {
    server->answer_json("/auth/launcher-token", 401, c.answer);
    // The empty session still goes to the server, as the second case shows: its error comes from
    // the answer given there.
    auto outcome = launch(install_dir, "");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
  }
  // Nothing listens on this port, so the request fails before there is any answer, and the message
  // names the full address.
  std::string unreachable = "https://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  auto offline = launch_game_command(*http, unreachable, install_dir, "s", settings,
                                     [&](int status) { exits.push_back(status); });
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error(), "Network error: error sending request for url (" + unreachable +
                                 "/auth/launcher-token)");

  // The token file is written only once a token has arrived, so a failed request leaves none at
  // all.
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_FALSE(fs::exists(record_dir() / "started"));
  EXPECT_TRUE(exits.empty());
}

TEST_F(LaunchGameTest, RefusesToWriteThroughWhatOthersMayHavePlanted) {
  install_fake_opener();
  fs::path victim = root.path() / "victim";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string error;
  };
  // On Linux, ELOOP (40) is what opening a link without following it reports, and ENXIO (6) is
  // what a non-blocking open for writing gives on a FIFO without a reader. A blocking open would
  // hang the test there instead.
  const std::vector<Case> cases = {
      {"symbolic link", [&] { fs::create_symlink(victim, token_file()); },
       "Too many levels of symbolic links (os error 40)"},
      {"hard link", [&] { fs::create_hard_link(victim, token_file()); },
       "Operation not permitted (os error 1)"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(token_file().c_str(), 0666), 0); },
       "No such device or address (os error 6)"},
      {"directory", [&] { fs::create_directory(token_file()); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // Written afresh in each round, so damage done in one case cannot hide in the next.
    write_file(victim, "precious");
    c.plant();
    auto outcome = launch(install_dir);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error(), c.error) << c.what;
    EXPECT_EQ(read_file(victim), "precious") << c.what;
    // Removes just the planted name: the target of a symbolic link, or the file behind the other
    // hard link, stays.
    fs::remove(token_file());
  }
  // The temporary directory is not created on demand; a missing one ends the launch before
  // anything is started.
  settings.temp_dir = root.path() / "missing";
  auto missing = launch(install_dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  EXPECT_FALSE(fs::exists(record_dir() / "started"));
  EXPECT_TRUE(exits.empty());
}

TEST_F(LaunchGameTest, WithoutAGameToStartTheLauncherStaysOpen) {
  // No `open` on the search path: the system's missing-file text.
  auto outcome = launch(install_dir);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Failed to launch game: No such file or directory (os error 2)");
  // The token is written before the start is tried, so the file remains after a failed start while
  // the launcher stays open.
  EXPECT_EQ(read_file(token_file()), "launch-token");
  EXPECT_TRUE(exits.empty());

  // Started directly, the bundle's executable is not there either.
  settings.starter = GameStarter::BundleExecutable;
  // A working opener is now available, so the same failure shows that a direct start does not fall
  // back to it.
  install_fake_opener();
  auto no_bundle = launch(install_dir);
  ASSERT_FALSE(no_bundle);
  EXPECT_EQ(no_bundle.error(), "Failed to launch game: No such file or directory (os error 2)");
  EXPECT_TRUE(exits.empty());
  EXPECT_FALSE(fs::exists(record_dir() / "started"));
}

TEST_F(LaunchGameTest, TheBundleExecutableStartsDetachedNeverAnOpener) {
  settings.starter = GameStarter::BundleExecutable;
  // A program called `open` on the search path is none of the launcher's business.
  fs::path opener_record = root.path() / "opener-record";
  // A record directory of its own tells a start of the opener apart from a start of the game.
  fs::create_directories(opener_record);
  write_recording_program(bin_dir() / "open", opener_record, token_file());
  fs::path bundle = fs::path(install_dir) / "Tolmo.app";
  // The executable's name differs from the bundle's, so only reading CFBundleExecutable leads to
  // the right file. The `&amp;` has to be decoded to match the name on disk, and the CFBundleName
  // entry before it must not be taken instead.
  write_file(bundle / "Contents/Info.plist",
             "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
             "  <key>CFBundleName</key><string>Tolmo</string>\n"
             "  <key>CFBundleExecutable</key>\n  <string>Tolmo &amp; Co</string>\n"
             "</dict></plist>\n");
  write_recording_program(bundle / "Contents/MacOS/Tolmo & Co", record_dir(), token_file());

  auto outcome = launch(install_dir);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(fs::exists(record_dir() / "finished"));
  EXPECT_EQ(exits, std::vector<int>{0});
  ASSERT_TRUE(eventually_exists(record_dir() / "started"));
  // A direct start passes no arguments, whereas the opener gets the bundle path. The started
  // marker seen above rules out that the text is empty because the file is missing.
  EXPECT_EQ(read_file(record_dir() / "args"), "");
  EXPECT_EQ(read_file(record_dir() / "token"), "launch-token");
  EXPECT_FALSE(fs::exists(opener_record / "started"));
}

TEST(BundleMainExecutable, NamedByInfoPlistElseByTheBundle) {
  testing::TempDir root;
  fs::path bundle = root.path() / "Tolmo.app";
  // There is no Info.plist yet, so the name comes from the bundle directory without its .app
  // ending. A trailing separator, as in the next check, must not make that name empty.
  EXPECT_EQ(bundle_main_executable(bundle), bundle / "Contents/MacOS/Tolmo");
  EXPECT_EQ(bundle_main_executable(root.path() / "Tolmo.app/"), bundle / "Contents/MacOS/Tolmo");

  struct Case {
    std::string plist;
    std::string executable;
  };
  // Entities are decoded and whitespace between key and value is skipped. A path, an empty string,
  // a value that is not a string, or a file that is not XML falls back to the bundle's name.
  const std::vector<Case> cases = {
      {"<key>CFBundleExecutable</key><string>Game</string>", "Game"},
      {"<key>CFBundleExecutable</key>\n\t<string>A&lt;B&gt;</string>", "A<B>"},
      // Only a name inside Contents/MacOS counts.
      {"<key>CFBundleExecutable</key><string>../../../bin/sh</string>", "Tolmo"},
      {"<key>CFBundleExecutable</key><string></string>", "Tolmo"},
      {"<key>CFBundleExecutable</key><integer>1</integer>", "Tolmo"},
      {"bplist00 binary property lists are not read", "Tolmo"},
  };
  // The executables themselves are never created in this test; the function gives a path whether
  // or not something is there.
  for (const auto& c : cases) {
    write_file(bundle / "Contents/Info.plist", c.plist);
    EXPECT_EQ(bundle_main_executable(bundle), bundle / "Contents/MacOS" / c.executable) << c.plist;
  }
}

// The whole command as the launcher runs it, through tolmo-invoke: the
// temporary directory and PATH come from the environment, and this build
// starts the game itself, with the signal handling of a fresh process
// (tolmo-invoke ignores SIGPIPE, as the launcher does).
TEST(LaunchGameInvoke, TokenFileInTheUsersTempDirBeforeTheGameRuns) {
  auto started = ScriptedServer::start();
  ASSERT_TRUE(started) << started.error();
  auto& server = **started;
  server.answer_json("/auth/launcher-token", 200, {{"token", "from-invoke"}});

  struct Case {
    const char* what;
    std::string tmpdir;  // relative to the test's root; empty: unset
    std::string runtime_dir;
    std::string token_dir;
  };
  // The runtime directory is set in both rows, so the first shows that TMPDIR wins and the second
  // what happens when it is empty.
  const Case cases[] = {
      {"TMPDIR first", "tmp", "run", "tmp"},
      {"then the per-user runtime directory", "", "run", "run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    fs::path token_dir = root.path() / c.token_dir;
    fs::path bin = root.path() / "bin";
    fs::path record = root.path() / "record";
    fs::path opener_record = root.path() / "opener-record";
    fs::path install = root.path() / "games" / "Tolmo";
    for (const auto& dir : {root.path() / "tmp", root.path() / "run", record, opener_record}) {
      fs::create_directories(dir);
    }
    // This directory comes first on PATH, so if the command looked for an opener there, it would
    // run this one and leave a record.
    write_recording_program(bin / "open", opener_record, token_dir / "tolmo_launch.token");
    write_recording_program(install / "Tolmo.app/Contents/MacOS/Tolmo", record,
                            token_dir / "tolmo_launch.token");
    // Written before the start, so the program's wait ends in its first round and the finished
    // marker follows at once.
    write_file(record / "release", "");

    auto run = testing::run_invoke(
        {"--account-url", server.url(), "--ca-file", server.ca_file(), "launch_game",
         Json{{"installDir", install.string()}, {"sessionToken", "s-1"}}.dump()},
        {{"TMPDIR", c.tmpdir.empty() ? "" : (root.path() / c.tmpdir).string()},
         {"XDG_RUNTIME_DIR", (root.path() / c.runtime_dir).string()},
         {"PATH", bin.string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->describe(), "ok: null");
    EXPECT_EQ(run->exit_status, 0);
    // Waits for the program's last write, not just for started, because root is destroyed at the
    // end of each round and the program must be done with it by then.
    ASSERT_TRUE(eventually_exists(record / "finished"));
    EXPECT_EQ(read_file(record / "args"), "");
    EXPECT_EQ(read_file(record / "mode"), "600\n");
    EXPECT_EQ(read_file(record / "token"), "from-invoke");
    // Each line is a mask in hexadecimal with one bit per signal. An inherited ignore of SIGPIPE,
    // signal 13, would set bit 12 and show as 0000000000001000 in SigIgn.
    EXPECT_EQ(read_file(record / "signals"),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_FALSE(fs::exists(opener_record / "started"));
  }
}

}  // namespace
}  // namespace tolmo::launcher
