// SPDX-License-Identifier: MIT
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct evp_md_ctx_st;

namespace tolmo::signing {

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

// The same digest computed on a thread of its own, so that hashing a
// download costs the receiving thread one copy of each chunk and overlaps
// with the transfer instead of holding it up. Pieces are gathered into
// blocks of 1 MiB; the hashing thread works on one block while the next
// fills, so at most three blocks are held. update() and hex_digest() are
// called from one thread, the owner's.
class Sha256Pipeline {
 public:
  Sha256Pipeline();
  ~Sha256Pipeline();
  Sha256Pipeline(const Sha256Pipeline&) = delete;
  Sha256Pipeline& operator=(const Sha256Pipeline&) = delete;

  void update(std::string_view bytes);
  // Waits for the hashing thread. Ends the stream; update() may not follow.
  std::string hex_digest();

 private:
  void hand_off();
  void hash_blocks();
  void stop();

  std::string m_filling;  // the owner's thread only
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_handed;  // guarded by m_mutex
  bool m_block_waiting = false;
  bool m_closing = false;
  Sha256 m_digest;  // the hashing thread's until it has been joined
  std::thread m_thread;
};

}  // namespace tolmo::signing
