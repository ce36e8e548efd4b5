// SPDX-License-Identifier: MIT
#include "base/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

namespace tolmo {
namespace {

namespace fs = std::filesystem;

// Runs OutputFile against real files in a temporary folder that is made for each test and removed
// with all its content afterwards. Most tests put older content in place, write through an
// OutputFile, and then check both the bytes read back and the folder listing, which shows whether
// a temporary file stayed behind. Files from create and create_at reach the target only through
// commit, whereas create_in_place writes at the path itself, so a partial text remains there when
// the object is dropped.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tolmo-output-XXXXXX").string();
    // mkdtemp overwrites the X characters in the buffer it gets, so `pattern` has to be writable
    // and names the real folder only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& item : fs::directory_iterator(m_dir)) out.insert(item.path().filename());
    return out;
  }

  fs::path m_dir;
};

TEST_F(OutputFileTest, TheTargetChangesOnlyAtCommit) {
  const fs::path target = m_dir / "game.bin";
  // The unnamed stream is destroyed at the end of this statement, which flushes the old text to
  // disk before OutputFile starts.
  std::ofstream(target) << "old";
  auto file = OutputFile::create(target, "tolmo-test");
  ASSERT_TRUE(file) << file.error();
  // Larger than one write piece, so the pieces must line up.
  const std::string content(200000, 'x');
  ASSERT_TRUE(file->write(content));
  EXPECT_EQ(read(target), "old");
  // The second name is the temporary file, which sits in the target's own folder until commit
  // renames it.
  EXPECT_EQ(names().size(), 2u);
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read(target), content);
  EXPECT_EQ(names(), std::set<std::string>{"game.bin"});
}

TEST_F(OutputFileTest, AFileNotCommittedLeavesNothing) {
  const fs::path target = m_dir / "game.bin";
  std::ofstream(target) << "old";
  {
    auto file = OutputFile::create(target, "tolmo-test");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(std::string_view("new")));
    ASSERT_TRUE(file->close());
    // The move hands the temporary file to `moved`, whose destructor removes it at the end of the
    // block. An earlier close() does not count as a commit.
    OutputFile moved = std::move(*file);
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names(), std::set<std::string>{"game.bin"});
}

TEST_F(OutputFileTest, AFileInPlaceKeepsWhatWasWritten) {
  const fs::path path = m_dir / "1.0.0.zip";
  // Longer than both texts written later, so a file that was not emptied on opening would show the
  // old tail after "part".
  std::ofstream(path) << "an older, longer download";
  {
    auto file = OutputFile::create_in_place(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(std::string_view("part")));
  }
  EXPECT_EQ(read(path), "part");
  auto file = OutputFile::create_in_place(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(std::string_view("whole")));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read(path), "whole");
  EXPECT_EQ(names(), std::set<std::string>{"1.0.0.zip"});
}

TEST_F(OutputFileTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  const fs::path outside = m_dir / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, m_dir / "link");
  auto file = OutputFile::create(m_dir / "link", "tolmo-test");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(std::string_view("new")));
  ASSERT_TRUE(file->commit());
  // The rename at commit replaces the link itself; writing through the link would have changed
  // outside.txt instead.
  EXPECT_FALSE(fs::is_symlink(m_dir / "link"));
  EXPECT_EQ(read(m_dir / "link"), "new");
  EXPECT_EQ(read(outside), "keep");
}

TEST_F(OutputFileTest, AFixedTemporaryNameReplacesALeftover) {
  const fs::path temporary = m_dir / ".version.txt.tmp";
  std::ofstream(temporary) << "left by a killed run, longer than the new text";
  auto file = OutputFile::create_at(m_dir / "version.txt", temporary);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write(std::string_view("1.2.0")));
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read(m_dir / "version.txt"), "1.2.0");
  EXPECT_EQ(names(), std::set<std::string>{"version.txt"});
}

// A link planted at a fixed temporary name or at a file written in place
// is removed as a link: what it points to stays byte for byte.
TEST_F(OutputFileTest, ALinkAtAFixedNameIsRemovedNotFollowed) {
  const fs::path outside = m_dir / "outside.txt";
  std::ofstream(outside) << "the player's notes";
  fs::create_symlink(outside, m_dir / ".version.txt.tmp");
  fs::create_symlink(outside, m_dir / "1.0.0.zip");
  auto at = OutputFile::create_at(m_dir / "version.txt", m_dir / ".version.txt.tmp");
  ASSERT_TRUE(at) << at.error();
  ASSERT_TRUE(at->write(std::string_view("1.2.0")));
  ASSERT_TRUE(at->commit());
  auto in_place = OutputFile::create_in_place(m_dir / "1.0.0.zip");
  ASSERT_TRUE(in_place) << in_place.error();
  ASSERT_TRUE(in_place->write(std::string_view("PK")));
  ASSERT_TRUE(in_place->commit());
  EXPECT_EQ(read(outside), "the player's notes");
  EXPECT_FALSE(fs::is_symlink(m_dir / "version.txt"));
  EXPECT_FALSE(fs::is_symlink(m_dir / "1.0.0.zip"));
  EXPECT_EQ(read(m_dir / "version.txt"), "1.2.0");
  EXPECT_EQ(read(m_dir / "1.0.0.zip"), "PK");
}

// The forms held by a folder's descriptor: names are looked up in it, so
// the folder renamed away meanwhile takes its files along.
TEST_F(OutputFileTest, NamesInAFolderDescriptorFollowTheFolder) {
  fs::create_directories(m_dir / "a");
  fs::create_directories(m_dir / "b");
  auto a =
      std::make_shared<const Descriptor>(::open((m_dir / "a").c_str(), O_RDONLY | O_DIRECTORY));
  auto b =
      std::make_shared<const Descriptor>(::open((m_dir / "b").c_str(), O_RDONLY | O_DIRECTORY));
  auto file = OutputFile::create_in(a, "game.bin", "tolmo-test");
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write(std::string_view("data")));
  fs::rename(m_dir / "a", m_dir / "moved");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read(m_dir / "moved" / "game.bin"), "data");

  // No target: commit_to() names the place, in another folder.
  auto staged = OutputFile::create_at_in(a, "", "0");
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(staged->write(std::string_view("staged")));
  EXPECT_FALSE(staged->commit());
  ASSERT_TRUE(staged->commit_to(b, "entry.bin"));
  EXPECT_EQ(read(m_dir / "b" / "entry.bin"), "staged");
  EXPECT_FALSE(fs::exists(m_dir / "moved" / "0"));

  // Dropped without a commit: its temporary goes.
  { auto dropped = OutputFile::create_in(b, "x", "tolmo-test"); }
  EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "b"), fs::directory_iterator()), 1);
}

TEST_F(OutputFileTest, FailuresCarryTheSystemText) {
  auto missing = OutputFile::create(m_dir / "absent" / "file", "tolmo-test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The rename fails where a folder that holds files stands at the target.
  fs::create_directories(m_dir / "folder" / "inside");
  // Creation succeeds because the temporary file is made beside the folder; only the rename in
  // commit() meets the folder.
  auto file = OutputFile::create(m_dir / "folder", "tolmo-test");
  ASSERT_TRUE(file);
  auto committed = file->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "Is a directory (os error 21)");
  // Dropped after the failed commit: its temporary file goes with it.
  { OutputFile dropped = std::move(*file); }
  EXPECT_EQ(names(), std::set<std::string>{"folder"});
}

}  // namespace
}  // namespace tolmo
