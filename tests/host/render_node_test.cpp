// SPDX-License-Identifier: MIT
#include "host/render_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "child_process.h"

namespace tolmo::host {
namespace {

namespace fs = std::filesystem;

// Checks which entries of a folder make has_gpu_render_node answer true. The tests fill temporary
// folders with empty files, links and folders named like device nodes, so no graphics card is
// needed. Permission is tested apart, because root passes file mode checks: the question is then
// asked in a child process that has given up root.
void touch(const fs::path& path) { std::ofstream(path) << ""; }

struct Case {
  const char* name;
  std::function<void(const fs::path&)> make;
  bool counts;
};

TEST(RenderNodeTest, CountsOnlyARenderNodeThatOpensForReadingAndWriting) {
  const Case cases[] = {
      {"no nodes at all", [](const fs::path&) {}, false},
      {"a card but no render node", [](const fs::path& dir) { touch(dir / "card0"); }, false},
      {"a render node that opens", [](const fs::path& dir) { touch(dir / "renderD128"); }, true},
      {"a link to a node that is gone",
       [](const fs::path& dir) { fs::create_symlink(dir / "gone", dir / "renderD128"); }, false},
      {"a folder in a node's place",
       [](const fs::path& dir) { fs::create_directory(dir / "renderD128"); }, false},
      {"one of two nodes opens",
       [](const fs::path& dir) {
         // The dead link has the lower number, so an answer that gave up at renderD128 would be
         // false.
         fs::create_symlink(dir / "gone", dir / "renderD128");
         touch(dir / "renderD129");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    c.make(dir.path());
    EXPECT_EQ(has_gpu_render_node(dir.path()), c.counts);
  }
}

// The answer for a user who is not the node's owner: as root, in a child
// that has become "nobody"; otherwise for ourselves.
bool has_node_for_another_user(const fs::path& folder) {
  if (geteuid() != 0) return has_gpu_render_node(folder);
  pid_t child = fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group goes first, because after setuid the process may no longer change it. Exit status
    // 2 marks a failed switch, apart from 1 for yes and 0 for no.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    // _exit skips the exit handlers and stream flushing that the child inherited from the test
    // process.
    _exit(has_gpu_render_node(folder) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "could not become nobody";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(RenderNodeTest, ANodeTheUserMayNotOpenDoesNotCount) {
  // Outside the render group: the node is there, opening it is refused.
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::path node = dir.path() / "renderD128";
  touch(node);
  // Mode 0600 is enough to keep the child's user out of root's node, while an ordinary owner is
  // refused only by mode 0.
  const bool root = geteuid() == 0;
  ::chmod(node.c_str(), root ? 0600 : 0);
  EXPECT_FALSE(has_node_for_another_user(dir.path()));
  ::chmod(node.c_str(), root ? 0666 : 0600);
  EXPECT_TRUE(has_node_for_another_user(dir.path()));
}

TEST(RenderNodeTest, AMissingFolderHasNoNode) {
  EXPECT_FALSE(has_gpu_render_node("/nonexistent/dri"));
}

}  // namespace
}  // namespace tolmo::host
