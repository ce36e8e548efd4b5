// SPDX-License-Identifier: MIT
// Hostile messages from page script, through the path every page call takes
// in the launcher: the message reader, then the back end (host operations or
// the dispatcher and its argument reader), then the answer text.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "host/page_call.h"
#include "lib/backend.h"

namespace tolmo {
namespace {

// The main loop's stand-in: work posted from any thread runs here.
class MainQueue {
 public:
  // May be called from any thread; the work waits here until the thread inside run_until takes it.
  void post(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    m_work.push_back(std::move(work));
    m_ready.notify_one();
  }

  // Runs queued work on the calling thread, one item at a time, and checks done before each wait,
  // so it returns at once if the condition already holds. The 30 seconds are one deadline for the
  // whole call, not for each item. It gives up only when that time has passed and the queue is
  // empty.
  bool run_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      std::unique_lock lock(m_mutex);
      if (!m_ready.wait_until(lock, deadline, [&] { return !m_work.empty(); })) return false;
      auto work = std::move(m_work.front());
      m_work.pop_front();
      // The lock is released before the work runs, because the work may post again and the mutex
      // is not recursive.
      lock.unlock();
      work();
    }
    return true;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_work;
};

class PageCallPathTest : public ::testing::Test {
 protected:
  // Declared before the backend, so the queue is built first and destroyed last, and it is there
  // for whatever the backend posts during its lifetime.
  MainQueue main;
  Backend backend{*parse_app_config(compiled_app_config_text()),
                  [] {
                    BackendOptions options;
                    options.keychain = "memory";
                    return options;
                  }(),
                  {
                      .post_to_main = [this](auto work) { main.post(std::move(work)); },
                      .schedule_event_flush = [] {},
                      .deliver_events = [](const auto&, auto) {},
                      .request_exit = [](int) {},
                      .open_url = [](const std::string&) -> Result<void> { return {}; },
                  }};

  // What the page's bridge receives for one message, as the window host
  // answers it.
  std::string answer(std::string_view message) {
    // Filled by reference from the callback, either at once or later from the queue; run_until
    // keeps the queue moving until it is set.
    std::optional<std::string> text;
    auto call = host::parse_page_call(message);
    // A refused message gets its answer here and never reaches the backend.
    if (!call) {
      text = host::page_answer(Err(call.error()));
    } else {
      backend.invoke(call->name, std::move(call->payload),
                     [&](Result<Json> outcome) { text = host::page_answer(outcome); });
    }
    EXPECT_TRUE(main.run_until([&] { return text.has_value(); })) << "no answer";
    return text.value_or("");
  }
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Expected errors go through page_answer as well, so quotes and NUL bytes are escaped just as in
// the real answer.
std::string error_answer(const std::string& text) { return host::page_answer(Err(text)); }

TEST_F(PageCallPathTest, HostileMessagesAreAnsweredWithATextNeverACrash) {
  const std::string long_name(4 * 1024, 'n');  // far below the size cap
  const std::string cut_name = long_name.substr(0, 200) + "...";
  // The first key has no comma before it: the text runs "k0":0,"k1":0 and so on, and the closing
  // braces end the payload and then the message.
  const std::string many_keys = [] {
    std::string text = R"({"cmd":"get_default_install_dir","payload":{)";
    for (int i = 0; i < 50000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}}";
  }();
  struct Case {
    const char* what;
    std::string message;
    std::string answer;  // empty: any {"ok":...} answer
  };
  // Strings with a NUL inside need explicit lengths, or they would end at it: 13 bytes for the
  // message, and 21 for "Command " (8), the name (3) and " not found" (10). In the long operation
  // name the prefix "plugin:" takes 7 of the 200 bytes quoted, so 193 remain for the rest. The pad
  // of the oversized message fills the whole cap by itself, so the JSON around it is what goes
  // over.
  const Case cases[] = {
      {"60,000 levels of nesting, before any permission check",
       R"({"cmd":"no_such_command","payload":{"a":)" + repeat("[", 60000) + repeat("]", 60000) +
           "}}",
       error_answer("malformed page call")},
      {"unclosed nesting", R"({"cmd":"plugin:app|version","payload":)" + repeat("{\"a\":", 60000),
       error_answer("malformed page call")},
      {"nesting within the bound",
       R"({"cmd":"no_such_command","payload":)" + repeat("[", 100) + repeat("]", 100) + "}",
       error_answer("Command no_such_command not found")},
      {"a message over the size cap",
       R"({"cmd":"get_default_install_dir","payload":{"pad":")" +
           std::string(host::kMaxPageCallBytes, ' ') + "\"}}",
       error_answer("page call too large")},
      {"a long command name", R"({"cmd":")" + long_name + R"("})",
       error_answer("Command " + cut_name + " not found")},
      {"a long host operation name", R"({"cmd":"plugin:)" + long_name + R"("})",
       error_answer("Command plugin:" + cut_name.substr(0, 193) + "... not allowed by ACL")},
      {"a long string where a record belongs",
       R"({"cmd":"login","payload":{"args":")" + long_name + R"("}})",
       error_answer("invalid args `args` for command `login`: invalid type: string \"" + cut_name +
                    "\", expected struct LoginArgs")},
      {"a bytes payload", R"({"cmd":"logout","bytes":true})",
       error_answer("invalid args `token` for command `logout`: command logout expected a value "
                    "for key token but the IPC call used a bytes payload")},
      {"invalid UTF-8 in the name", "{\"cmd\":\"\xff\xfe\"}", error_answer("malformed page call")},
      {"a NUL byte in the message", std::string("{\"cmd\":\"a\0b\"}", 13),
       error_answer("malformed page call")},
      {"an escaped NUL in the name", R"({"cmd":"a\u0000b"})",
       error_answer(std::string("Command a\0b not found", 21))},
      {"not an object", "[\"plugin:app|version\"]", error_answer("malformed page call")},
      {"50,000 payload keys", many_keys, ""},
  };
  // All messages go to the same backend in turn, so damage done by one would show in the answers
  // to those after it.
  for (const auto& c : cases) {
    std::string got = answer(c.message);
    if (c.answer.empty()) {
      // The default directory differs between machines, so only the start of the answer is
      // compared; a failure prints no more than 300 bytes.
      EXPECT_TRUE(got.starts_with(R"({"ok":)")) << c.what << ": " << got.substr(0, 300);
    } else {
      EXPECT_EQ(got, c.answer) << c.what;
    }
  }
  // Still answering.
  EXPECT_EQ(answer(R"({"cmd":"plugin:app|version"})"), R"({"ok":"0.1.9"})");
}

}  // namespace
}  // namespace tolmo
