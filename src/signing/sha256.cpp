// SPDX-License-Identifier: MIT
#include "signing/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace tolmo::signing {

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
  // Failing here means no memory for a few hundred bytes, or a broken
  // OpenSSL: neither is an error a download could report and go on from.
  if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(m_context.get(), digest, &size) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

namespace {

// Large enough that handing a block over costs nothing beside hashing it,
// small enough to stay in the processor's caches.
constexpr std::size_t kBlockBytes = 1 << 20;

}  // namespace

Sha256Pipeline::Sha256Pipeline() : m_thread([this] { hash_blocks(); }) {
  m_filling.reserve(kBlockBytes);
}

Sha256Pipeline::~Sha256Pipeline() { stop(); }

void Sha256Pipeline::update(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t take = std::min(bytes.size(), kBlockBytes - m_filling.size());
    m_filling.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (m_filling.size() == kBlockBytes) hand_off();
  }
}

void Sha256Pipeline::hand_off() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] { return !m_block_waiting; });
  std::swap(m_handed, m_filling);
  m_block_waiting = true;
  m_changed.notify_all();
  lock.unlock();
  m_filling.clear();
}

void Sha256Pipeline::hash_blocks() {
  std::string working;
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [this] { return m_block_waiting || m_closing; });
      if (!m_block_waiting) return;
      std::swap(working, m_handed);
      m_block_waiting = false;
      m_changed.notify_all();
    }
    m_digest.update(working);
    working.clear();
  }
}

void Sha256Pipeline::stop() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard lock(m_mutex);
    m_closing = true;
    m_changed.notify_all();
  }
  m_thread.join();
}

std::string Sha256Pipeline::hex_digest() {
  if (!m_filling.empty()) hand_off();
  // The thread hashes a waiting block before it sees the close.
  stop();
  return m_digest.hex_digest();
}

}  // namespace tolmo::signing
