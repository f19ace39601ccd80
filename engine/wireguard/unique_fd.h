/*
 * Holds one POSIX descriptor with -1 meaning none; a move takes the number and leaves -1 behind,
 * so the moved-from object's destructor does not close it again.
 */
#pragma once
// A file descriptor that closes itself.

#include <unistd.h>

#include <utility>

namespace quillon::wireguard {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace quillon::wireguard
