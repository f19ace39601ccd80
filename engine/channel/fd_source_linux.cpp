#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>

#include "channel/byte_source.h"

namespace quillon::channel {

namespace asio = boost::asio;

namespace {

class StreamSource final : public ByteSource {
 public:
  StreamSource(asio::any_io_executor executor, int fd) : stream_(executor, fd) {}

  asio::awaitable<std::size_t> readSome(std::span<char> into) override {
    if (closed_) co_return 0;
    boost::system::error_code ec;
    std::size_t n = co_await stream_.async_read_some(asio::buffer(into.data(), into.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) co_return 0;
    co_return n;
  }

  void close() override {
    closed_ = true;
    asio::post(stream_.get_executor(), [this] {
      boost::system::error_code ignored;
      stream_.cancel(ignored);
    });
  }

 private:
  asio::posix::stream_descriptor stream_;
  std::atomic<bool> closed_ = false;
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }

  asio::awaitable<std::size_t> readSome(std::span<char> into) override {
    while (!closed_) {
      ssize_t n = ::read(fd_, into.data(), into.size());
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno != EINTR) break;
    }
    co_return 0;
  }

  void close() override { closed_ = true; }

 private:
  int fd_;
  std::atomic<bool> closed_ = false;
};

// The reactor switches its descriptor to non-blocking mode. Doing that on an inherited
// descriptor would change it for every process sharing it (a terminal, the parent's pipe),
// so read through a description of our own where the kernel gives one.
int ownDescription(int fd) {
  int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (own >= 0) return own;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

}  // namespace

std::unique_ptr<ByteSource> fdSource(asio::any_io_executor executor, int fd) {
  struct stat st {};
  int own = ownDescription(fd);
  if (own < 0) own = fd;
  if (::fstat(own, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISDIR(st.st_mode)))
    return std::make_unique<FileSource>(own);
  try {
    return std::make_unique<StreamSource>(executor, own);
  } catch (const boost::system::system_error&) {
    // Anything the reactor refuses is read the plain way.
    return std::make_unique<FileSource>(own);
  }
}

}  // namespace quillon::channel
