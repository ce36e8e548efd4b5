// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace tolmo::updater {

// The SHA-256 of a byte stream fed piece by piece, as an archive is written.
// OpenSSL's digest, which uses the processor's SHA instructions where they
// exist: here about seven times the speed of portable code, which keeps
// hashing well below the cost of the download it rides on. One thread at a
// time.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  // 64 lower-case hex digits. Ends the stream; update() may not follow.
  std::string hex_digest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> m_context;
};

}  // namespace tolmo::updater
