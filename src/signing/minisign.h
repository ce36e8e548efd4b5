// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tolmo::signing {

// Minisign public keys and signatures, checked with libsodium.
//
// A public-key file is two lines: an untrusted comment and the base64 of
// the algorithm tag "Ed", the 8-byte key id and the 32-byte Ed25519 key. A
// signature file is four: an untrusted comment, the base64 of the algorithm
// tag ("ED": the signature is over the BLAKE2b-512 hash of the file; legacy
// "Ed": over the file itself), the key id and the 64-byte signature, then
// "trusted comment: " with the comment, and the base64 of the global
// signature over the signature and the comment's text. The launcher's
// settings and the update manifest carry both files as base64 of the whole
// file.
//
// Any thread; nothing is shared.

inline constexpr std::size_t kKeyIdSize = 8;
using KeyId = std::array<std::uint8_t, kKeyIdSize>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class SignatureAlgorithm { kPrehashed, kLegacy };

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::kPrehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it (16 hex digits, most significant first).
std::string key_id_text(const KeyId& id);

// From base64 of the whole public-key file.
Result<PublicKey> parse_public_key(std::string_view base64_file);

// From base64 of the whole signature file.
Result<Signature> parse_signature(std::string_view base64_file);
// From the signature file itself, as minisign writes it.
Result<Signature> parse_signature_file(std::string_view file);

// Whether the signature names the key's id: a signature by another key is
// known for one before the file it covers is fetched.
Result<void> check_signer(const PublicKey& key, const Signature& signature);

// Checks the key id and the global signature, which binds the trusted
// comment to the signature; the comment can then be believed before the
// file is fetched.
Result<void> verify_trusted_comment(const PublicKey& key, const Signature& signature);

// Checks the key id, the signature over the file (read from disk, never
// whole in memory for "ED") and the global signature over the trusted
// comment. Fails with a text that names which check failed.
Result<void> verify_file(const PublicKey& key, const Signature& signature,
                         const std::filesystem::path& file);

// Why check_bytes refused a signature, for callers that word their own texts.
enum class Refusal { kOtherKey, kContent, kTrustedComment };

// The checks of verify_file over bytes held in memory: the key id, the
// signature over the bytes and the global signature over the trusted
// comment. None when all of them pass.
std::optional<Refusal> check_bytes(const PublicKey& key, const Signature& signature,
                                   std::string_view bytes);

// The value of "NAME:VALUE" in a trusted comment whose fields are separated
// by tabs (minisign's own "timestamp:…\tfile:…"), or none.
std::optional<std::string> trusted_comment_field(const std::string& comment, std::string_view name);

}  // namespace tolmo::signing
