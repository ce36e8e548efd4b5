// SPDX-License-Identifier: MIT
#include "commands/updater/plan/update_target.h"

#include <algorithm>
#include <map>

#include "base/utf8.h"
#include "commands/updater/install/entry_names.h"
#include "commands/updater/install/extraction.h"

namespace tolmo::updater {

namespace {

// Works out the end state of applying several archives in turn, without touching the disk.
// Manifest lines and entry names go through `normal_path()`, so that both sides compare as equal
// strings. `plan_update_target()` first settles which manifest governs the clean-up after each
// archive, then collects the last writer of each path, and from these two derives the files,
// folders and removals. The two top-level names tested here are exempt from every clean-up,
// whatever a manifest lists.
bool is_protected(std::string_view path) { return path == "version.txt" || path == "manifest.txt"; }

}  // namespace

// Splits at each slash and drops empty and "." parts, so leading and trailing slashes vanish and
// "/" or "." comes out empty. A ".." part is kept like any other name.
std::string normal_path(std::string_view path) {
  std::string normal;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!normal.empty()) normal += '/';
      normal.append(part);
    }
    start = slash + 1;
  }
  return normal;
}

std::optional<ManifestPaths> parse_manifest(std::string_view text, std::string_view install_dir) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string base = "/" + normal_path(install_dir);
  ManifestPaths paths;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (line.empty()) continue;
    if (!line.starts_with('/')) {
      paths.insert(normal_path(line));
      continue;
    }
    std::string full = "/" + normal_path(line);
    // With the base "/opt/game", the line "/opt/game/data/x" becomes "data/x". "/opt/gamedata/x"
    // shares the prefix but has no slash after it and is ignored, as is the base itself. The root
    // needs its own case because its base already ends in the slash.
    if (base == "/") {
      if (full.size() > 1) paths.insert(full.substr(1));
    } else if (full.size() > base.size() + 1 && full.starts_with(base) &&
               full[base.size()] == '/') {
      paths.insert(full.substr(base.size() + 1));
    }
  }
  return paths;
}

UpdateTarget plan_update_target(const std::optional<ManifestPaths>& installed_manifest,
                                const std::vector<TargetArchive>& archives) {
  // The manifest in force after each archive, as a pointer (none: no
  // clean-up removes anything).
  std::vector<const ManifestPaths*> in_force(archives.size(), nullptr);
  const ManifestPaths* current = installed_manifest ? &*installed_manifest : nullptr;
  for (std::size_t k = 0; k < archives.size(); ++k) {
    // An archive without a manifest inherits the pointer set before it. The pointers refer into
    // the arguments, so they hold only for this call.
    if (archives[k].manifest) current = &*archives[k].manifest;
    in_force[k] = current;
  }
  // Whether the clean-ups after archives from..end all keep `path`.
  const auto kept_from = [&](std::string_view path, std::size_t from) {
    if (is_protected(path)) return true;
    for (std::size_t k = from; k < archives.size(); ++k) {
      if (in_force[k] && !in_force[k]->contains(path)) return false;
    }
    return true;
  };

  // The last writer of each path.
  std::map<std::string, TargetFile, std::less<>> writers;
  std::set<std::string, std::less<>> folders;
  std::vector<std::string> folder_order;
  for (std::size_t k = 0; k < archives.size(); ++k) {
    const std::vector<zip::ZipEntry>& entries = *archives[k].entries;
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const zip::ZipEntry& entry = entries[e];
      if (is_skipped_entry_name(entry.name)) continue;
      std::string path = normal_path(entry.name);
      if (path.empty()) continue;
      if (entry.is_directory()) {
        if (folders.insert(path).second) folder_order.push_back(path);
        continue;
      }
      // Archives and entries are visited in writing order, so a later entry for the same path
      // replaces the earlier one, even within one archive.
      writers.insert_or_assign(path, TargetFile{path, k, e});
    }
  }

  UpdateTarget target;
  for (auto& [path, file] : writers) {
    if (kept_from(path, file.archive + 1)) target.files.push_back(file);
  }
  // The map yields files by path; this brings back the order in which the archives write them.
  std::sort(target.files.begin(), target.files.end(), [](const TargetFile& a, const TargetFile& b) {
    return a.archive != b.archive ? a.archive < b.archive : a.entry < b.entry;
  });
  target.folders = std::move(folder_order);

  // What the final clean-up keeps but an earlier one removed: a path the
  // final manifest lists that some manifest in force before it does not,
  // and that no archive writes after that clean-up.
  if (!archives.empty() && in_force.back()) {
    for (const std::string& path : *in_force.back()) {
      if (is_protected(path)) continue;
      std::optional<std::size_t> last_removal;
      // Searches backwards from the last archive but one: for three archives `k` takes 1, then 0,
      // and for a single archive the body never runs. The first hit is thus the latest removal.
      for (std::size_t k = archives.size() - 1; k-- > 0;) {
        if (in_force[k] && !in_force[k]->contains(path)) {
          last_removal = k;
          break;
        }
      }
      if (!last_removal) continue;
      auto writer = writers.find(path);
      // A clean-up runs after its own archive is written, so with a last removal at 1, a path last
      // written by archive 0 or 1 is gone, while one written by archive 2 is back.
      if (writer == writers.end() || writer->second.archive <= *last_removal) {
        target.removed.push_back(path);
      }
    }
  }
  return target;
}

}  // namespace tolmo::updater
