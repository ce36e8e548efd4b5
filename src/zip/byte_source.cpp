// SPDX-License-Identifier: MIT
#include "zip/byte_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/system_error.h"

namespace tolmo::zip {

// Gives positioned, all-or-error reads over an open file, a block of memory, or the held part of a
// larger file. Each read_exact() tests the range before it copies. adopt() takes over the
// descriptor even when it fails, so the caller must not close it afterwards.
Result<std::unique_ptr<FileSource>> FileSource::adopt(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Taken before close(), which may change errno.
    std::string text = last_system_error_text();
    ::close(fd);
    return Err(std::move(text));
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(info.st_size)));
}

FileSource::~FileSource() { ::close(m_fd); }

Result<void> FileSource::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Written as a subtraction because offset + out.size() could overflow. With 100 bytes, 10 at
  // offset 90 fit and 11 do not.
  if (offset > m_size || out.size() > m_size - offset) return Err(kUnexpectedEndOfFile);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_system_error_text());
    }
    // The file shrank under us.
    if (n == 0) return Err(kUnexpectedEndOfFile);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> MemorySource::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > m_bytes.size() || out.size() > m_bytes.size() - offset) {
    return Err(kUnexpectedEndOfFile);
  }
  if (!out.empty()) std::memcpy(out.data(), m_bytes.data() + offset, out.size());
  return {};
}

Result<void> TailSource::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (offset > m_size || out.size() > m_size - offset) return Err(kUnexpectedEndOfFile);
  if (offset < m_held_from) {
    // Remembers the lowest offset that was missed: with bytes held from 900, reads at 850 and then
    // 870 leave 850.
    if (!m_wanted_from || offset < *m_wanted_from) m_wanted_from = offset;
    return Err(kUnexpectedEndOfFile);
  }
  if (offset - m_held_from > m_bytes.size() ||
      out.size() > m_bytes.size() - (offset - m_held_from)) {
    return Err(kUnexpectedEndOfFile);
  }
  if (!out.empty()) std::memcpy(out.data(), m_bytes.data() + (offset - m_held_from), out.size());
  return {};
}

}  // namespace tolmo::zip
