// SPDX-License-Identifier: MIT
// The self-update's readers of what the update host sends: the manifest, the
// minisign signature it carries (and its trusted comment's fields), and a
// public key in the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "selfupdate/manifest.h"
#include "signing/minisign.h"

namespace {

// The key that signed the signature among the seeds.
constexpr std::string_view kSeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjg3MzM5ODE3Mjc5MDI2MQpSV1JoQW5seWdUbHorR3"
    "dQZ01pUGxWNUtOYStleTQ2ZXFERjF2YlVINkk3TDFJbDNxRldTZEEzNwo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto seed_key = tolmo::signing::parse_public_key(kSeedKey);
  if (!seed_key) std::abort();
  (void)tolmo::selfupdate::parse_update_manifest(text, "linux-x86_64");
  (void)tolmo::signing::parse_public_key(text);
  if (auto signature = tolmo::signing::parse_signature(text)) {
    (void)tolmo::signing::trusted_comment_field(signature->trusted_comment, "version");
    (void)tolmo::signing::verify_trusted_comment(*seed_key, *signature);
  }
  return 0;
}
