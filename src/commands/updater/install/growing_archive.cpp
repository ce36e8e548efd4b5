// SPDX-License-Identifier: MIT
#include "commands/updater/install/growing_archive.h"

#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"

namespace tolmo::updater {

// Serves reads from an archive file still being written: read_exact() blocks on the arrival until
// the range is there, then shares read_written() with written(), which skips that wait.
GrowingArchive::GrowingArchive(ArchiveArrival& arrival, int fd, std::uint64_t generation)
    : m_arrival(arrival), m_fd(fd), m_generation(generation), m_written(*this) {}

GrowingArchive::~GrowingArchive() { ::close(m_fd); }

Result<void> GrowingArchive::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Without this, offset + out.size() could wrap round to a small end that has already arrived.
  if (out.size() > UINT64_MAX - offset) return Err(zip::kUnexpectedEndOfFile);
  TRY(m_arrival.wait_for(m_generation, offset + out.size()));
  return read_written(offset, out);
}

Result<void> GrowingArchive::read_written(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        ::pread(m_fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_system_error_text());
    }
    // The file ends inside the range; without this the loop would never finish.
    if (n == 0) return Err(zip::kUnexpectedEndOfFile);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tolmo::updater
