// SPDX-License-Identifier: MIT
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

namespace tolmo {

// An open file descriptor that closes itself. -1 holds none. Move-only; a
// folder's descriptor that several files refer to is shared as a
// SharedDescriptor, so that each file costs no descriptor of its own.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : m_fd(fd) {}
  Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }

 private:
  int m_fd = -1;
};

using SharedDescriptor = std::shared_ptr<const Descriptor>;

}  // namespace tolmo
