// SPDX-License-Identifier: MIT
#include "commands/updater/extract_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "base/system_error.h"
#include "zip/zip_archive.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Entry content is copied through a buffer of 8192 bytes; writes to the file
// are gathered into larger blocks, which saves most of the system calls.
constexpr std::size_t kCopyBufferSize = 8192;
constexpr std::size_t kWriteBlockSize = 1 << 20;

// Distinguishes temporary files of concurrent extractions in one process.
std::atomic<std::uint64_t> g_temp_counter{0};

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_system_error_text());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The file being written, under a temporary name beside its target, renamed
// over the target only once its whole content is written and its checksum
// matched; removed unless committed. So a failed or killed extraction never
// leaves a truncated game file in place, and an existing symbolic link at the
// target is replaced, never followed.
class OutputFile {
 public:
  // `block` gathers writes; it is shared by the files of one extraction.
  explicit OutputFile(std::vector<std::uint8_t>& block) : m_block(block) { m_block.clear(); }
  ~OutputFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_path.empty()) ::unlink(m_path.c_str());
  }

  Result<void> create(const fs::path& target) {
    static const std::string pid = std::to_string(::getpid());
    for (;;) {
      m_path = target.parent_path() / (".tolmo-extract-" + pid + "-" +
                                       std::to_string(g_temp_counter.fetch_add(1)) + ".tmp");
      m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (m_fd >= 0) {
        m_target = target;
        return {};
      }
      int error = errno;
      if (error == EEXIST) continue;
      m_path.clear();
      return Err(system_error_text(error));
    }
  }

  Result<void> write(const std::uint8_t* data, std::size_t size) {
    if (m_block.size() + size > kWriteBlockSize) TRY(flush());
    if (size >= kWriteBlockSize) return write_all(m_fd, data, size);
    m_block.insert(m_block.end(), data, data + size);
    return {};
  }

  Result<void> commit() {
    TRY(flush());
    int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) return Err(last_system_error_text());
    if (::rename(m_path.c_str(), m_target.c_str()) != 0) return Err(last_system_error_text());
    m_path.clear();
    return {};
  }

 private:
  Result<void> flush() {
    TRY(write_all(m_fd, m_block.data(), m_block.size()));
    m_block.clear();
    return {};
  }

  fs::path m_path;
  fs::path m_target;
  int m_fd = -1;
  std::vector<std::uint8_t>& m_block;
};

Result<void> make_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return Err(system_error_text(error));
  return {};
}

// Creates parent folders, remembering the last one made in this run: game
// archives list the files of one folder together.
class ParentMaker {
 public:
  Result<void> ensure(const fs::path& dir) {
    if (m_have_last && dir == m_last) return {};
    TRY(make_directories(dir));
    m_last = dir;
    m_have_last = true;
    return {};
  }

 private:
  fs::path m_last;
  bool m_have_last = false;
};

Result<void> write_file(const fs::path& target, zip::EntryReader& reader,
                        std::vector<std::uint8_t>& buffer, std::vector<std::uint8_t>& block) {
  OutputFile file(block);
  TRY(file.create(target));
  for (;;) {
    TRY_ASSIGN(std::size_t n, reader.read(buffer));
    if (n == 0) break;
    TRY(file.write(buffer.data(), n));
  }
  return file.commit();
}

}  // namespace

std::string extracting_message(std::uint64_t done, std::uint64_t total) {
  return "Extracting files\u2026 (" + std::to_string(done) + "/" + std::to_string(total) + ")";
}

bool is_skipped_entry_name(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return true;
  if (!name.empty() && name.front() == '/') return true;
  if (name.find('\0') != std::string_view::npos) return true;
  // A name made only of "." and "/" ("", ".", "./", "./.") stands for the
  // install directory itself.
  return name.find_first_not_of("./") == std::string_view::npos;
}

Result<void> extract_archive(const fs::path& archive, const fs::path& install_dir,
                             const ExtractProgress& progress) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  TRY_ASSIGN(std::unique_ptr<zip::FileSource> source, zip::FileSource::adopt(fd));
  TRY_ASSIGN(zip::ZipArchive zip, zip::ZipArchive::open(std::move(source)));

  const std::uint64_t total = zip.entry_count();
  std::vector<std::uint8_t> buffer(kCopyBufferSize);
  std::vector<std::uint8_t> block;
  block.reserve(kWriteBlockSize);
  ParentMaker parents;
  for (std::size_t i = 0; i < zip.entry_count(); ++i) {
    TRY_ASSIGN(zip::EntryReader reader, zip.open_entry(i));
    const zip::ZipEntry& entry = zip.entry(i);
    if (is_skipped_entry_name(entry.name)) continue;
    fs::path target = install_dir / entry.name;
    if (entry.is_directory()) {
      TRY(make_directories(target));
    } else {
      TRY(parents.ensure(target.parent_path()));
      TRY(write_file(target, reader, buffer, block));
    }
    if (progress) {
      progress({ProgressPhase::Extracting, i + 1, total, extracting_message(i + 1, total)});
    }
  }
  return {};
}

}  // namespace tolmo::updater
