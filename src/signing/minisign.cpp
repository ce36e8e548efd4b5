// SPDX-License-Identifier: MIT
#include "signing/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/system_error.h"

namespace tolmo::signing {
namespace {

// Turns minisign key and signature files into fixed-size structs and checks Ed25519 signatures
// with libsodium. The parsers split the text into lines, decode the base64 ones and cut them at
// fixed offsets once their size is known to be right. Parsing proves nothing about a signature:
// its trusted comment may be relied on only after verify_trusted_comment(), verify_file() or
// check_bytes() has succeeded. The last two compare the key id, then check the content, then the
// comment, one reading from disk and the other from memory.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two-byte algorithm tags at the start of a key or signature line.
constexpr std::string_view kTagEd25519 = "Ed";    // keys; legacy signatures
constexpr std::string_view kTagPrehashed = "ED";  // signatures over BLAKE2b-512
constexpr std::size_t kTagSize = 2;
// 2 + 8 + 32 = 42 bytes for a key, and 2 + 8 + 64 = 74 for a signature below. The parsers demand
// these sizes exactly before they cut a line up.
constexpr std::size_t kKeyLineSize = kTagSize + kKeyIdSize + 32;
constexpr std::size_t kSignatureLineSize = kTagSize + kKeyIdSize + 64;
constexpr std::size_t kReadChunk = 1 << 16;

bool ensure_sodium() {
  // The static runs sodium_init() once, even with several threads arriving together. It returns 1
  // when the library was already initialised, so any result from 0 up is good.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.remove_suffix(1);
  return text;
}

Result<std::string> decode_base64(std::string_view text, const char* what) {
  text = trim(text);
  // Base64 turns four characters into at most three bytes, so the length of the text is always
  // room enough; the resize below cuts the rest off.
  std::string out(text.size(), '\0');
  std::size_t size = 0;
  // No characters are ignored and no end pointer is passed, so libsodium fails on a stray
  // character anywhere instead of returning the part before it.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Err(std::string(what) + " is not valid base64");
  }
  out.resize(size);
  return out;
}

// The lines of a file, without their newline; a last line without one counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Files with CRLF line ends parse like those with LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without a newline this was the last line. Text that ends in one leaves the loop by becoming
    // empty, so "a\nb\n" and "a\nb" both give two lines.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes and checks nothing: the caller must already know that source holds that
// many.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& target, std::string_view source) {
  std::memcpy(target.data(), source.data(), N);
}

bool verify(const std::uint8_t* signature, const unsigned char* message, std::size_t size,
            const PublicKey& key) {
  return crypto_sign_verify_detached(signature, message, size, key.key.data()) == 0;
}

// Hashes from the descriptor's current position to the end, in pieces of up to 64 KiB, so memory
// use does not depend on the file's size. The 64 given to init must match the size given to final.
Result<std::array<std::uint8_t, 64>> blake2b_of_file(int fd) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<unsigned char> buffer(kReadChunk);
  while (true) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Err(last_system_error_text());
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(got));
  }
  std::array<std::uint8_t, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

// Legacy signatures cover the file itself, so it is mapped, not read in.
Result<bool> verify_legacy(int fd, const Signature& signature, const PublicKey& key) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return Err(last_system_error_text());
  auto size = static_cast<std::size_t>(info.st_size);
  // mmap() refuses a length of zero, so an empty file is checked as an empty message without a
  // mapping.
  if (size == 0) return verify(signature.signature.data(), nullptr, 0, key);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return Err(last_system_error_text());
  // The result is taken while the mapping still exists; it must not be unmapped before verify()
  // returns.
  bool good =
      verify(signature.signature.data(), static_cast<const unsigned char*>(mapped), size, key);
  munmap(mapped, size);
  return good;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Stored little-endian; shown most significant byte first.
  for (std::size_t i = id.size(); i-- > 0;) {
    // High half of the byte first, then the low half: 0xA3 gives "A3". An id stored as 01 02 03 04
    // 05 06 07 08 reads "0807060504030201".
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 0xF];
  }
  return text;
}

// There are two layers of base64: the outer one wraps the whole file, and the file's second line
// is the key data, encoded again.
Result<PublicKey> parse_public_key(std::string_view base64_file) {
  if (!ensure_sodium()) return Err("libsodium could not be initialised");
  TRY_ASSIGN(std::string file, decode_base64(base64_file, "the update public key"));
  auto lines = lines_of(file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return Err("the update public key is not a minisign public key");
  }
  TRY_ASSIGN(std::string line, decode_base64(lines[1], "the update public key"));
  // The size is tested first; the fixed offsets and the unchecked copies below depend on it.
  if (line.size() != kKeyLineSize || line.substr(0, kTagSize) != kTagEd25519) {
    return Err("the update public key is not a minisign Ed25519 key");
  }
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(line).substr(kTagSize));
  copy_bytes(key.key, std::string_view(line).substr(kTagSize + kKeyIdSize));
  return key;
}

Result<Signature> parse_signature(std::string_view base64_file) {
  if (!ensure_sodium()) return Err("libsodium could not be initialised");
  TRY_ASSIGN(std::string file, decode_base64(base64_file, "the update signature"));
  return parse_signature_file(file);
}

// Expects exactly four lines, so a trailing blank line makes the file malformed. parse_signature()
// comes here too, after removing the outer base64.
Result<Signature> parse_signature_file(std::string_view file) {
  if (!ensure_sodium()) return Err("libsodium could not be initialised");
  auto lines = lines_of(file);
  constexpr const char* kMalformed = "the update signature is not a minisign signature";
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return Err(kMalformed);
  }
  TRY_ASSIGN(std::string line, decode_base64(lines[1], "the update signature"));
  TRY_ASSIGN(std::string global, decode_base64(lines[3], "the update signature"));
  if (line.size() != kSignatureLineSize || global.size() != 64) return Err(kMalformed);
  Signature signature;
  std::string_view tag = std::string_view(line).substr(0, kTagSize);
  // The tag is case-sensitive, and the case of its second letter alone decides whether the hash or
  // the file itself is checked.
  if (tag == kTagPrehashed) {
    signature.algorithm = SignatureAlgorithm::kPrehashed;
  } else if (tag == kTagEd25519) {
    signature.algorithm = SignatureAlgorithm::kLegacy;
  } else {
    return Err("the update signature uses an unknown algorithm");
  }
  copy_bytes(signature.key_id, std::string_view(line).substr(kTagSize));
  copy_bytes(signature.signature, std::string_view(line).substr(kTagSize + kKeyIdSize));
  // Kept exactly as written after the prefix, spaces included, since the global signature covers
  // these very bytes; trimming them would make it fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_bytes(signature.global_signature, global);
  return signature;
}

Result<void> check_signer(const PublicKey& key, const Signature& signature) {
  // The id only tells which key is meant and gives a clearer error for a wrong one. It proves
  // nothing by itself; the signature checks do that.
  if (signature.key_id != key.key_id) {
    return Err("the update was signed with another key (key id " + key_id_text(signature.key_id) +
               ", expected " + key_id_text(key.key_id) + ")");
  }
  return {};
}

namespace {

// The global signature covers the file's signature and the trusted comment.
bool trusted_comment_verifies(const PublicKey& key, const Signature& signature) {
  // The signed message is the 64 raw signature bytes followed directly by the comment: a comment
  // of 30 characters makes 94 bytes. The length is passed explicitly, as the signature may contain
  // zero bytes.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  return verify(signature.global_signature.data(),
                reinterpret_cast<const unsigned char*>(signed_comment.data()),
                signed_comment.size(), key);
}

}  // namespace

Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature) {
  TRY(check_signer(key, signature));
  if (!trusted_comment_verifies(key, signature)) {
    return Err("the update signature's trusted comment does not verify");
  }
  return {};
}

Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& file) {
  TRY(check_signer(key, signature));
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_system_error_text());
  // Keeps two outcomes apart: an error means the file could not be read, false means it was read
  // and the signature does not match. Both wait until the descriptor has been closed.
  Result<bool> good = false;
  if (signature.algorithm == SignatureAlgorithm::kPrehashed) {
    auto hash = blake2b_of_file(fd);
    good = hash ? Result<bool>(verify(signature.signature.data(), hash->data(), hash->size(), key))
                : Err(hash.error());
  } else {
    good = verify_legacy(fd, signature, key);
  }
  ::close(fd);
  if (!good) return Err(good.error());
  if (!*good) return Err("the update signature does not verify");
  // The content signature does not cover the comment, so success needs this second check as well.
  return verify_trusted_comment(key, signature);
}

std::optional<Refusal> check_bytes(const PublicKey& key, const Signature& signature,
                                   std::string_view bytes) {
  if (signature.key_id != key.key_id) return Refusal::kOtherKey;
  // A library that fails to initialise is reported as a content refusal, so the caller never gets
  // a pass without a check.
  if (!ensure_sodium()) return Refusal::kContent;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  bool good = false;
  if (signature.algorithm == SignatureAlgorithm::kPrehashed) {
    std::array<std::uint8_t, 64> hash{};
    // Gives the same hash as the piecewise version for files: 64 bytes, without a key.
    crypto_generichash(hash.data(), hash.size(), data, bytes.size(), nullptr, 0);
    good = verify(signature.signature.data(), hash.data(), hash.size(), key);
  } else {
    good = verify(signature.signature.data(), data, bytes.size(), key);
  }
  if (!good) return Refusal::kContent;
  if (!trusted_comment_verifies(key, signature)) {
    return Refusal::kTrustedComment;
  }
  return std::nullopt;
}

// Only searches the text; whether the comment is genuine must be settled before. The first
// matching field wins, and an empty value such as "version:" comes back as an empty string, not as
// none.
std::optional<std::string> trusted_comment_field(const std::string& comment,
                                                 std::string_view name) {
  std::string_view rest = comment;
  while (true) {
    std::size_t end = rest.find('\t');
    std::string_view field = rest.substr(0, end);
    // The colon must follow the name at once: for "file", "file:a.gz" gives "a.gz" while
    // "filename:a.gz" is passed over. The size test keeps the index in range.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return std::string(field.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace tolmo::signing
