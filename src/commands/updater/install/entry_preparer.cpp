// SPDX-License-Identifier: MIT
#include "commands/updater/install/entry_preparer.h"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/file_io.h"
#include "commands/updater/install/entry_names.h"

namespace tolmo::updater {
namespace {

// A Deflate entry that shrank by more than a tenth, and whose compressed and
// decoded bytes together fit kWholeEntryLimit, is decoded whole by
// libdeflate, as long as all threads' whole entries stay within
// kWholeEntryBudget. Every other entry is streamed through 64 KiB pieces:
// a nearly incompressible entry is mostly stored blocks, which a stream
// copies as fast as a whole-buffer decoder, and its pieces stay in the
// processor's cache on their way from the archive to the file. Between
// entries each thread keeps at most kKeptBuffers. The peak therefore stays
// below about kWholeEntryBudget + threads x (kKeptBuffers + 0.5 MiB),
// whatever the archive's size.
constexpr std::uint64_t kWholeEntryLimit = 64 << 20;
constexpr std::uint64_t kWholeEntryBudget = 128 << 20;
constexpr std::size_t kKeptBuffers = 8 << 20;
constexpr std::size_t kStreamBuffer = 64 * 1024;

}  // namespace

EntryPreparer::Tools::Tools() : stream_buffer(new std::uint8_t[kStreamBuffer]) {}
EntryPreparer::Tools::~Tools() = default;

EntryPreparer::EntryPreparer(const zip::ZipArchive& zip, const GameFolder& game,
                             bool start_writeback, StagedFiles staged)
    : m_zip(zip), m_game(game), m_start_writeback(start_writeback), m_staged(std::move(staged)) {}

Result<EntryOutcome> EntryPreparer::prepare(std::size_t index, Tools& tools) {
  try {
    return prepare_entry(index, tools);
  } catch (const std::exception& e) {
    return Err(std::string("extraction worker panicked: ") + e.what());
  }
}

// Everything for one entry short of putting it in place: the checks the
// archive's reader makes on opening it, then, for a file, its parent
// folders and its whole content in a closed temporary file.
Result<EntryOutcome> EntryPreparer::prepare_entry(std::size_t index, Tools& tools) {
  const zip::ZipEntry& entry = m_zip.entry(index);
  const auto method = static_cast<zip::Method>(entry.method);
  const bool plain =
      !entry.encrypted() && (method == zip::Method::Stored || method == zip::Method::Deflate);
  const bool worth_whole = method == zip::Method::Deflate && !entry.encrypted() &&
                           entry.compressed_size < entry.uncompressed_size / 10 * 9;
  std::optional<zip::EntryReader> reader;
  // An unencrypted Stored or Deflate entry always opens; any other entry
  // is opened first, so that what opening refuses (encryption, a method,
  // an LZMA header) fails the entry before anything is made for it, even
  // for a skipped name or a folder.
  if (!plain) {
    TRY_ASSIGN(zip::EntryReader opened, m_zip.open_entry(index));
    reader.emplace(std::move(opened));
  }
  if (is_skipped_entry_name(entry.name)) return EntryOutcome(Skip{});
  if (entry.is_directory()) return EntryOutcome(MakeDirectory{});

  const auto [folder, name] = split_entry_name(entry.name);
  TRY_ASSIGN(const platform::RootedFolder* parent, tools.parents.ensure(m_game, folder));
  if (index < m_staged.size()) {
    // Taken once: an entry prepared again after a failure is decoded.
    std::optional<OutputFile> staged = std::exchange(m_staged[index], std::nullopt);
    if (staged) return EntryOutcome(std::move(*staged));
  }
  TRY_ASSIGN(OutputFile file,
             parent->create_temporary(name, kExtractionTemporaryTag, platform::LinkRule::none()));
  const std::uint64_t whole_bytes = zip::WholeEntryDecoder::memory_needed(entry);
  if (worth_whole && whole_bytes <= kWholeEntryLimit && reserve_whole(whole_bytes)) {
    Result<std::span<const std::uint8_t>> content = tools.whole.decode(m_zip, index);
    Result<void> written = content ? file.write(*content) : Result<void>(Err(content.error()));
    tools.whole.release(kKeptBuffers);
    give_back_whole(whole_bytes);
    TRY(written);
  } else {
    if (!reader) {
      TRY_ASSIGN(zip::EntryReader opened, m_zip.open_entry(index));
      reader.emplace(std::move(opened));
    }
    std::span<std::uint8_t> buffer(tools.stream_buffer.get(), kStreamBuffer);
    for (;;) {
      TRY_ASSIGN(std::size_t n, reader->read(buffer));
      if (n == 0) break;
      TRY(file.write(buffer.first(n)));
    }
  }
  if (m_start_writeback) file.start_writeback();
  TRY(file.close());
  return EntryOutcome(std::move(file));
}

bool EntryPreparer::reserve_whole(std::uint64_t bytes) {
  std::lock_guard lock(m_whole_mutex);
  if (m_whole_in_use + bytes > kWholeEntryBudget) return false;
  m_whole_in_use += bytes;
  return true;
}

void EntryPreparer::give_back_whole(std::uint64_t bytes) {
  std::lock_guard lock(m_whole_mutex);
  m_whole_in_use -= bytes;
}

}  // namespace tolmo::updater
