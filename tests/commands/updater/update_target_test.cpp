// SPDX-License-Identifier: MIT
// The target of an update by entries, worked out from the archives'
// directories and manifests alone: what applying them one after another,
// each followed by its manifest's clean-up, leaves.
#include "commands/updater/plan/update_target.h"

#include <gtest/gtest.h>

#include <map>

namespace tolmo::updater {
namespace {

// Only the name is set; every other field of an entry keeps its default.
std::vector<zip::ZipEntry> directory(const std::vector<std::string>& names) {
  std::vector<zip::ZipEntry> entries;
  for (const std::string& name : names) entries.push_back({.name = name});
  return entries;
}

// The parse result is dereferenced unchecked, so the text must parse. Absolute lines count as
// inside the install only under /games/tolmo.
ManifestPaths manifest(std::string_view text) { return *parse_manifest(text, "/games/tolmo"); }

// "path@archive" for each file, in the order the plan writes them.
std::vector<std::string> files_of(const UpdateTarget& target) {
  std::vector<std::string> files;
  for (const TargetFile& file : target.files) {
    files.push_back(file.path + "@" + std::to_string(file.archive));
  }
  return files;
}

TEST(UpdateTarget, EachPathTakesItsLastWriterAndEveryCleanUpCounts) {
  struct Archive {
    std::vector<std::string> names;
    // Without one, no clean-up follows the archive.
    std::optional<std::string> manifest;
  };
  struct Case {
    const char* name;
    std::optional<std::string> installed;  // the manifest on disk before
    std::vector<Archive> archives;
    // Ordered by the archive that writes each path last, then by place in its directory: in the
    // first case archive 2 lists c before a, so a@2 comes last although archive 0 also wrote a.
    std::vector<std::string> files;
    // Holds what a middle clean-up deletes and the final one would not. In the third case archive
    // 1's manifest drops a, and archive 2 lists it again without writing it, so a must be removed
    // explicitly.
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"the newest writer wins",
       std::nullopt,
       {{{"a", "b"}, std::nullopt}, {{"a"}, std::nullopt}, {{"c", "a"}, std::nullopt}},
       {"b@0", "c@2", "a@2"},
       {}},
      {"dropped by a middle manifest, written again later",
       "a\nb\n",
       {{{"a"}, std::nullopt}, {{"b"}, "b\n"}, {{"a"}, "a\nb\n"}},
       {"b@1", "a@2"},
       {}},
      {"dropped by a middle manifest, listed again but not written",
       "a\nb\n",
       {{{"a"}, std::nullopt}, {{"b"}, "b\n"}, {{"b"}, "a\nb\n"}},
       {"b@2"},
       {"a"}},
      {"a file of the install the plan never writes, dropped on the way",
       "a\nkeep\n",
       {{{"a"}, "a\n"}, {{"a"}, "a\nkeep\n"}},
       {"a@1"},
       {"keep"}},
      {"dropped by the final manifest: left to its clean-up",
       std::nullopt,
       {{{"a", "b"}, "a\nb\n"}, {{"c"}, "a\nc\n"}},
       {"a@0", "c@1"},
       {}},
      {"no manifest anywhere: nothing removed",
       std::nullopt,
       {{{"a"}, std::nullopt}, {{"b"}, std::nullopt}},
       {"a@0", "b@1"},
       {}},
      {"names as paths, skipped names, folders and the top-level records",
       "version.txt\n",
       {{{"./x//y", "../evil", "/abs", "dir/", "manifest.txt", "version.txt"}, "x/y\n"}},
       {"x/y@0", "manifest.txt@0", "version.txt@0"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<zip::ZipEntry>> directories;
    // Filled completely before the next loop takes pointers into it, since growing the vector
    // would leave them dangling.
    for (const Archive& a : c.archives) directories.push_back(directory(a.names));
    std::vector<TargetArchive> archives;
    for (std::size_t k = 0; k < c.archives.size(); ++k) {
      TargetArchive archive{.entries = &directories[k]};
      if (c.archives[k].manifest) archive.manifest = manifest(*c.archives[k].manifest);
      archives.push_back(std::move(archive));
    }
    std::optional<ManifestPaths> installed;
    if (c.installed) installed = manifest(*c.installed);
    UpdateTarget target = plan_update_target(installed, archives);
    EXPECT_EQ(files_of(target), c.files);
    EXPECT_EQ(target.removed, c.removed);
  }
}

TEST(UpdateTarget, ManifestsReadAsTheCleanUpReadsThem) {
  // Line by line: the carriage return goes, the blank line is skipped, spaces and the "." step go,
  // trailing slashes go, the path under the root becomes relative, the one outside is dropped, and
  // the em space (U+2003) is trimmed like a plain one.
  EXPECT_EQ(manifest("a\r\n\n  b/./c  \nd//\n/games/tolmo/e\n/elsewhere/f\n\xe2\x80\x83g\n"),
            (ManifestPaths{"a", "b/c", "d", "e", "g"}));
  // The byte 0xFF never occurs in UTF-8, and one such line fails the whole manifest, the good line
  // before it included.
  EXPECT_FALSE(parse_manifest("a\n\xff\n", "/games/tolmo"));
  // This root already ends in its slash, so /x must still come out as x.
  EXPECT_EQ(*parse_manifest("/x\n", "/"), ManifestPaths{"x"});
}

}  // namespace
}  // namespace tolmo::updater
