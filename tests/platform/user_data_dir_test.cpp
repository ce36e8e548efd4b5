// SPDX-License-Identifier: MIT
#include "platform/user_data_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tolmo::platform {
namespace {

// Sets (or, for none, unsets) a variable for the length of a scope.
class ScopedVariable {
 public:
  // The old value is copied into m_old before anything changes, because a pointer from getenv may
  // no longer be valid after setenv or unsetenv.
  ScopedVariable(const char* name, std::optional<std::string> value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    // An empty m_old means the variable did not exist before, so it is removed again, not set to
    // an empty string.
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(UserDataDir, FollowsTheXdgRulesAndIgnoresRelativePaths) {
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  // Copied at once, since getpwuid may reuse its result. It is the expected base where HOME is
  // unset or relative.
  const std::string account_home = account->pw_dir;
  struct Case {
    std::optional<std::string> data_home;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {"/srv/data", "/home/player", "/srv/data"},
      {"", "/home/player", "/home/player/.local/share"},
      {"relative/data", "/home/player", "/home/player/.local/share"},
      {std::nullopt, "/home/player", "/home/player/.local/share"},
      {std::nullopt, "relative-home", account_home + "/.local/share"},
      {std::nullopt, std::nullopt, account_home + "/.local/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_home.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    // Both variables are restored at the end of each round, so no case sees another's values.
    ScopedVariable data_home("XDG_DATA_HOME", c.data_home);
    ScopedVariable home("HOME", c.home);
    auto found = user_data_dir();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->string(), c.expected);
  }
}

}  // namespace
}  // namespace tolmo::platform
