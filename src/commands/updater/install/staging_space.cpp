// SPDX-License-Identifier: MIT
#include "commands/updater/install/staging_space.h"

#include <algorithm>
#include <utility>

namespace tolmo::updater {

namespace {

// Left free on the disk beyond an entry and the rest of the archive.
constexpr std::uint64_t kSpaceReserve = 16 << 20;

}  // namespace

StagingSpace::StagingSpace(std::filesystem::path dir, std::optional<std::uint64_t> archive_size,
                           FreeSpaceReading reading)
    : m_dir(std::move(dir)),
      m_archive_size(archive_size),
      m_reading(reading ? std::move(reading) : FreeSpaceReading(read_free_space)) {}

bool StagingSpace::take(const zip::ZipEntry& entry, std::uint64_t written) {
  std::unique_lock lock(m_mutex);
  // The rest of the archive still has to arrive.
  const std::uint64_t rest =
      m_archive_size ? (*m_archive_size > written ? *m_archive_size - written : 0) : written;
  auto needed = [&] {
    std::uint64_t size = entry.uncompressed_size;
    if (size % m_block_size != 0) size = saturating_add(size, m_block_size - size % m_block_size);
    return saturating_add(saturating_add(size, rest), kSpaceReserve);
  };
  auto left = [&] {
    const std::uint64_t grown = written > m_read_at ? written - m_read_at : 0;
    return m_left > grown ? m_left - grown : 0;
  };
  if (!m_known || needed() > left()) {
    lock.unlock();
    Result<FreeSpace> space = m_reading(m_dir);
    lock.lock();
    if (!space) return false;
    m_known = true;
    m_left = space->available;
    m_read_at = written;
    m_block_size = std::max<std::uint64_t>(space->block_size, 1);
  }
  if (needed() > left()) return false;
  // Taken now: the entry is about to be written.
  m_left -= std::min(m_left, needed() - rest - kSpaceReserve);
  return true;
}

void StagingSpace::forget() {
  std::lock_guard lock(m_mutex);
  m_known = false;
}

}  // namespace tolmo::updater
