// SPDX-License-Identifier: MIT
#include "zip/entry_reader.h"

#include <algorithm>
#include <climits>

#include "zip/crc32.h"
#include "zip/decoders.h"

namespace tolmo::zip {

EntryReader::EntryReader(std::unique_ptr<Decoder> decoder, std::uint32_t expected_crc,
                         std::uint64_t expected_size)
    : m_decoder(std::move(decoder)), m_expected_crc(expected_crc), m_expected_size(expected_size) {}
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<std::size_t> EntryReader::read(std::span<std::uint8_t> out) {
  if (m_finished || out.empty()) return 0;
  // Ask for one byte more than the declared size can still take, so that a
  // stream running past it is caught here rather than written out.
  std::uint64_t room = m_expected_size - m_produced;
  std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), room + 1));
  TRY_ASSIGN(std::size_t n, m_decoder->read(out.first(ask)));
  if (n > room) return Err(kInvalidChecksum);
  if (n == 0) {
    m_finished = true;
    if (m_produced != m_expected_size || m_crc != m_expected_crc) return Err(kInvalidChecksum);
    return 0;
  }
  m_crc = crc32_update(m_crc, out.first(n));
  m_produced += n;
  return n;
}

}  // namespace tolmo::zip
