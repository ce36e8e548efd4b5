// SPDX-License-Identifier: MIT
#include "commands/updater/record/entry_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/file_io.h"
#include "base/output_file.h"
#include "base/system_error.h"
#include "commands/updater/install/entry_names.h"
#include "signing/sha256.h"
#include "zip/decoders.h"
#include "zip/entry_reader.h"
#include "zip/records.h"

namespace tolmo::updater {
namespace fs = std::filesystem;

namespace {

// Puts one recorded file back into the game folder from ZIP data, taken either from a fetched
// stretch of an archive or from a whole opened one. Both routes first establish that the entry is
// the one the record describes and only then pass a decoding reader to the shared writing step, so
// a refusal up to that point creates no folder or temporary file. The writing step streams the
// content into the temporary and commits it last, so a failure while decoding, hashing or syncing
// returns with the target not yet replaced.
constexpr std::uint16_t kEncryptedFlag = 0x0001;
// In the ZIP format this bit speaks of an end marker for LZMA entries only; other methods give it
// another meaning.
constexpr std::uint16_t kLzmaEndMarkerFlag = 0x0002;
constexpr std::size_t kCopyBuffer = 256 * 1024;

// The bytes of an archive from `base` on, as a range answer left them in a
// file: offsets are the archive's own, and nothing before `base` exists.
class RangeSource final : public zip::ByteSource {
 public:
  RangeSource(std::unique_ptr<zip::FileSource> file, std::uint64_t base)
      : m_file(std::move(file)), m_base(base) {}
  // Sizes and offsets count from the archive's start: 250 bytes held from base 1000 on report
  // 1250, and a read at 1030 goes to byte 30 of the file.
  std::uint64_t size() const override { return m_base + m_file->size(); }
  Result<void> read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Without this test the unsigned subtraction below would wrap: offset 990 under base 1000
    // would become a huge position.
    if (offset < m_base) return Err(zip::kUnexpectedEndOfFile);
    return m_file->read_exact(offset - m_base, out);
  }

 private:
  std::unique_ptr<zip::FileSource> m_file;
  std::uint64_t m_base;
};

Result<void> write_file(const GameFolder& game, const RecordedFile& file, zip::EntryReader reader,
                        const std::string* sha256 = nullptr) {
  const auto [folder, name] = split_entry_name(file.path);
  TRY_ASSIGN(platform::RootedFolder parent, game.root.make_folders(folder, game.links));
  TRY_ASSIGN(OutputFile out,
             parent.create_temporary(name, kExtractionTemporaryTag, platform::LinkRule::none()));
  std::optional<signing::Sha256> digest;
  if (sha256) digest.emplace();
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  for (;;) {
    TRY_ASSIGN(std::size_t n, reader.read(buffer));
    if (n == 0) break;
    // The digest covers the decoded content, the same bytes that are written, not the compressed
    // entry.
    if (digest) digest->update(std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
    TRY(out.write(std::span(buffer).first(n)));
  }
  if (digest && digest->hex_digest() != *sha256) return Err(std::string(kIndexMismatchText));
  // The content is synced before the rename, so that a crash does not leave the target's name on a
  // half-written file.
  TRY(out.sync());
  return out.commit();
}

}  // namespace

Result<void> restore_from_range(const GameFolder& game, const RecordedFile& file, Descriptor part,
                                const std::string* sha256) {
  TRY_ASSIGN(std::unique_ptr<zip::FileSource> bytes, zip::FileSource::adopt(part.release()));
  auto source = std::make_shared<RangeSource>(std::move(bytes), file.local_header_offset);
  std::array<std::uint8_t, zip::kLocalHeaderSize> header{};
  TRY(source->read_exact(file.local_header_offset, header));
  // With a 30-byte header at 1000, a 12-byte name and an 8-byte extra field, the recorded data
  // offset must be 1050.
  if (zip::le32(header.data()) != zip::kLocalHeaderSignature ||
      file.local_header_offset + zip::kLocalHeaderSize +
              zip::le16(header.data() + zip::kLocalNameLengthOffset) +
              zip::le16(header.data() + zip::kLocalExtraLengthOffset) !=
          file.data_offset) {
    return Err(zip::kInvalidChecksum);
  }
  // The entry fetched must be the one recorded at this path: a record whose
  // offsets point at another entry writes nothing.
  const std::uint16_t name_length = zip::le16(header.data() + zip::kLocalNameLengthOffset);
  std::string name(name_length, '\0');
  TRY(source->read_exact(file.local_header_offset + zip::kLocalHeaderSize,
                         std::span(reinterpret_cast<std::uint8_t*>(name.data()), name.size())));
  // Names are compared in recorded form, so an entry called "./a//b" still matches the path "a/b".
  if (recorded_path_of_entry(name) != file.path) {
    return Err("The archive holds another entry than " + file.path + " where the record says");
  }
  // Flags and method are taken from the record, not from the header just read.
  if (file.flags & kEncryptedFlag) return Err(zip::kPasswordRequired);
  if (!zip::is_supported_method(file.method)) return Err(zip::kMethodNotSupported);
  auto input =
      std::make_unique<zip::CompressedInput>(source, file.data_offset, file.compressed_size);
  TRY_ASSIGN(std::unique_ptr<zip::Decoder> decoder,
             zip::make_decoder(file.method, std::move(input), file.size,
                               (file.flags & kLzmaEndMarkerFlag) != 0));
  return write_file(game, file, zip::EntryReader(std::move(decoder), file.crc32, file.size),
                    sha256);
}

Result<void> restore_from_archive(const GameFolder& game, const zip::ZipArchive& archive,
                                  const std::string& url, const RecordedFile& file) {
  std::optional<std::size_t> index;
  if (file.entry_index < archive.entry_count() &&
      recorded_path_of_entry(archive.entry(file.entry_index).name) == file.path) {
    index = file.entry_index;
  } else {
    // From the end, because record_applied_archive lets a later entry of the same path replace an
    // earlier one. The condition tests before it decrements: three entries are tried as 2, 1, 0,
    // and an empty archive gives no pass.
    for (std::size_t e = archive.entry_count(); e-- > 0;) {
      if (recorded_path_of_entry(archive.entry(e).name) == file.path) {
        index = e;
        break;
      }
    }
  }
  if (!index || archive.entry(*index).crc32 != file.crc32 ||
      archive.entry(*index).uncompressed_size != file.size) {
    return Err("The archive at " + url + " no longer holds this file as it was installed");
  }
  TRY_ASSIGN(zip::EntryReader reader, archive.open_entry(*index));
  // No digest is passed: with a content key, the repair has already checked the whole archive
  // against its signed one.
  return write_file(game, file, std::move(reader));
}

}  // namespace tolmo::updater
