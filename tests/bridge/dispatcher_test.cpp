// SPDX-License-Identifier: MIT
#include "bridge/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace tolmo::bridge {
namespace {

// A main thread stand-in: closures posted from workers run when drained.
class MainLoop {
 public:
  // Workers call this while the test thread may be waiting in run(), so the queue is touched only
  // under the mutex. The closure is stored here and runs later on the thread that calls run().
  void post(std::function<void()> work) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(work));
    m_ready.notify_all();
  }
  // Runs posted work until `count` closures have run or the wait times out.
  void run(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::function<void()> work;
      {
        std::unique_lock lock(m_mutex);
        // The predicate lets the wait end at once when work was posted before run() was called. On
        // a timeout ASSERT_TRUE returns from run(), so front() is not reached with an empty queue.
        ASSERT_TRUE(
            m_ready.wait_for(lock, std::chrono::seconds(10), [&] { return !m_queue.empty(); }));
        work = std::move(m_queue.front());
        m_queue.pop_front();
      }
      // The lock is released by now, so the closure can post further work without locking the
      // mutex twice.
      work();
    }
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_queue;
};

// Hands the decoded arguments back as a JSON array, so a test can see which values reached the
// handler and in what order.
Result<Json> echo_args(const ArgList& args) { return Json(args); }

CommandTable test_table() {
  const RecordType login_args{"LoginArgs", {"email", "password"}};
  return {
      {"login", {{"args", login_args}}, Runs::Task, echo_args},
      {"logout", {{"token", StringType{}}}, Runs::Task, echo_args},
      {"store_token", {{"token", StringType{}}, {"username", StringType{}}}, Runs::Task, echo_args},
      {"check_version", {{"installDir", StringType{}}}, Runs::Task, echo_args},
      {"set_limit", {{"rate", NumberType{}}}, Runs::AtOnce, echo_args},
      {"get_default_install_dir",
       {},
       Runs::AtOnce,
       [](const ArgList&) -> Result<Json> { return Json("/games/Tolmo"); }},
      {"fail", {}, Runs::Task, [](const ArgList&) -> Result<Json> { return Err("It broke."); }},
      {"throws",
       {},
       Runs::Task,
       [](const ArgList&) -> Result<Json> { throw std::runtime_error("unexpected"); }},
  };
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Dispatches one call and returns its outcome, draining the main loop.
  Result<Json> call(const std::string& name, CallPayload payload) {
    std::optional<Result<Json>> outcome;
    dispatcher.dispatch(name, std::move(payload), [&](Result<Json> r) { outcome = std::move(r); });
    // A command that runs at once has filled `outcome` inside dispatch(). Draining the loop then
    // would wait for work that does not come and fail after 10 seconds.
    if (!outcome) loop.run(1);
    EXPECT_TRUE(outcome.has_value());
    return outcome.value_or(Err("no answer"));
  }

  // The dispatcher is built from the pool and from a closure that uses the loop, so both are
  // declared, and thereby constructed, before it.
  WorkerPool pool{"test-worker", 1, 8};
  MainLoop loop;
  Dispatcher dispatcher{test_table(), pool, [this](auto work) { loop.post(std::move(work)); }};
};

struct Rejection {
  const char* name;
  const char* args;  // JSON, or nullptr for a bytes payload
  const char* text;
};

TEST_F(DispatcherTest, RejectsWithTheBridgeTexts) {
  const Rejection cases[] = {
      {"Login", "{}", "Command Login not found"},
      {"login ", "{}", "Command login  not found"},
      {"check_version", R"({"install_dir":"/x"})",
       "invalid args `installDir` for command `check_version`: command check_version missing "
       "required key installDir"},
      {"store_token", "{}",
       "invalid args `token` for command `store_token`: command store_token missing required key "
       "token"},
      {"store_token", R"({"token":"t"})",
       "invalid args `username` for command `store_token`: command store_token missing required "
       "key username"},
      {"logout", R"({"token":null})",
       "invalid args `token` for command `logout`: invalid type: null, expected a string"},
      {"logout", R"({"token":5})",
       "invalid args `token` for command `logout`: invalid type: integer `5`, expected a string"},
      {"logout", R"({"token":1.0})",
       "invalid args `token` for command `logout`: invalid type: floating point `1.0`, expected a "
       "string"},
      {"logout", R"({"token":[true]})",
       "invalid args `token` for command `logout`: invalid type: sequence, expected a string"},
      {"logout", "[]",
       "invalid args `token` for command `logout`: command logout missing required key token"},
      {"logout", nullptr,
       "invalid args `token` for command `logout`: command logout expected a value for key token "
       "but the IPC call used a bytes payload"},
      {"login", R"({"args":{"password":"p"}})",
       "invalid args `args` for command `login`: missing field `email`"},
      {"login", R"({"args":{"email":"e"}})",
       "invalid args `args` for command `login`: missing field `password`"},
      {"login", R"({"args":{"password":false,"email":"e"}})",
       "invalid args `args` for command `login`: invalid type: boolean `false`, expected a string"},
      {"login", R"({"args":"e:p"})",
       "invalid args `args` for command `login`: invalid type: string \"e:p\", expected struct "
       "LoginArgs"},
      {"set_limit", R"({"rate":"5"})",
       "invalid args `rate` for command `set_limit`: invalid type: string \"5\", expected a "
       "number"},
      {"set_limit", R"({"rate":null})",
       "invalid args `rate` for command `set_limit`: invalid type: null, expected a number"},
      {"set_limit", R"({"rate":true})",
       "invalid args `rate` for command `set_limit`: invalid type: boolean `true`, expected a "
       "number"},
      {"fail", "{}", "It broke."},
      {"throws", "{}", "unexpected"},
  };
  for (const auto& c : cases) {
    CallPayload payload =
        c.args ? CallPayload(Json::parse(c.args)) : CallPayload(BytesPayload{"x"});
    auto outcome = call(c.name, std::move(payload));
    ASSERT_FALSE(outcome) << c.name << " " << (c.args ? c.args : "<bytes>");
    EXPECT_EQ(outcome.error(), c.text);
  }
}

TEST_F(DispatcherTest, ReadsArgumentsInOrderAndIgnoresOthers) {
  auto outcome = call("store_token", Json::parse(R"({"extra":1,"username":"u","token":"t"})"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->dump(), R"(["t","u"])");

  auto login = call("login", Json::parse(R"({"args":{"email":" E ","password":"p","x":1}})"));
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ((*login)[0]["email"], " E ");

  for (const char* rate : {"0", "-3", "2.5", "18446744073709551615"}) {
    auto limit = call("set_limit", Json{{"rate", Json::parse(rate)}});
    ASSERT_TRUE(limit) << limit.error();
    EXPECT_EQ(limit->dump(), std::string("[") + rate + "]");
  }
}

TEST_F(DispatcherTest, AtOnceCommandAnswersBeforeDispatchReturnsWhateverTheArguments) {
  // The command declares no parameters, so even null, an array or a wrongly typed installDir must
  // not cause a rejection.
  for (const char* args : {"{}", R"({"installDir":5})", "null", "[1]"}) {
    std::optional<Result<Json>> outcome;
    dispatcher.dispatch("get_default_install_dir", Json::parse(args),
                        [&](Result<Json> r) { outcome = std::move(r); });
    // The loop is not drained here, so an answer that had been posted to it would leave `outcome`
    // empty.
    ASSERT_TRUE(outcome.has_value()) << args;
    EXPECT_EQ(**outcome, "/games/Tolmo");
  }
}

TEST(DispatcherBlockingTest, AHungTaskDoesNotBlockOtherCommands) {
  WorkerPool pool{"test-worker", 1, 8};
  MainLoop loop;
  std::promise<void> release;
  // A shared_future can be copied, which keeps the handler that captures it by value copyable too.
  auto released = release.get_future().share();
  CommandTable table{
      {"hang",
       {},
       Runs::Task,
       [released](const ArgList&) -> Result<Json> {
         released.wait();
         return Json(nullptr);
       }},
      {"quick", {}, Runs::Task, [](const ArgList&) -> Result<Json> { return Json("done"); }},
  };
  Dispatcher dispatcher{std::move(table), pool, [&](auto work) { loop.post(std::move(work)); }};
  // Needs no lock: the callbacks that append to it run inside loop.run(), on the test thread.
  std::vector<std::string> answers;
  dispatcher.dispatch("hang", Json::object(), [&](Result<Json>) { answers.push_back("hang"); });
  for (int i = 0; i < 3; ++i) {
    dispatcher.dispatch("quick", Json::object(), [&](Result<Json>) { answers.push_back("quick"); });
  }
  // `hang` was dispatched first but is still blocked in wait(), so the three closures to arrive
  // belong to `quick`. If it held up the others, this would time out.
  loop.run(3);
  EXPECT_EQ(answers, (std::vector<std::string>{"quick", "quick", "quick"}));
  // Lets the blocked handler return and post its answer, which the next run(1) then picks up.
  release.set_value();
  loop.run(1);
  EXPECT_EQ(answers.back(), "hang");
}

}  // namespace
}  // namespace tolmo::bridge
