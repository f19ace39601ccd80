/*
 * Works out the current user's socket path and delivers the arguments over it. A hand-off
 * connects, checks the peer's user id, sends the encoded line and waits for a three-byte
 * confirmation. Failures up to the connect count as NoInstance, a failed id check as Foreign, and
 * whatever goes wrong after that as Unanswered. One deadline covers sending and waiting together.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "shell/instance/hand_off.h"
#include "shell/instance/hand_off_message.h"
#include "shell/instance/peer_credentials.h"

namespace quillon::shell {

namespace {

using Clock = std::chrono::steady_clock;
// A running instance answers from its event loop; a loop blocked this long is not answering.
constexpr std::chrono::milliseconds kAnswerTime{5000};

// Closes the socket on each return path of handOff. Copying is deleted because two owners would
// close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

// The time left is computed anew each round, so interrupting signals cannot stretch the deadline.
// True can also mean an error or hang-up, which the next send or recv then reports.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// The mask rejects any group or other permission: 0700 passes, while 0750 leaves 050 and fails.
bool privateDirectory(const QByteArray& path) {
  struct stat info {};
  return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

}  // namespace

QString instanceSocketPath() {
  const QString name = QStringLiteral("quillon-%1").arg(currentUserId());
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && runtime.startsWith('/') && privateDirectory(runtime))
    return QFile::decodeName(runtime) + u'/' + name;
  return QDir::tempPath() + u'/' + name;
}

HandOffOutcome handOff(const QString& path, const QStringList& arguments) {
  const QByteArray file = QFile::encodeName(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, since the copy below relies on the zeroed address to supply the
  // terminating zero.
  if (file.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return HandOffOutcome::NoInstance;
  std::memcpy(address.sun_path, file.constData(), static_cast<size_t>(file.size()));

  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return HandOffOutcome::NoInstance;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return HandOffOutcome::NoInstance;
  // Checked before the first byte is sent, so the arguments stay with this user; an id that cannot
  // be read counts as foreign.
  const std::optional<uint> owner = peerUserId(socket.get());
  if (!owner || *owner != currentUserId()) return HandOffOutcome::Foreign;

  const auto deadline = Clock::now() + kAnswerTime;
  const QByteArray message = encodeHandOff(arguments);
  for (qsizetype sent = 0; sent < message.size();) {
    if (!waitFor(socket.get(), POLLOUT, deadline)) return HandOffOutcome::Unanswered;
    const ssize_t n = ::send(socket.get(), message.constData() + sent, static_cast<size_t>(message.size() - sent),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    // Readiness from poll may be gone by the time of the call, so these two errors go back to
    // waiting, against the same deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return HandOffOutcome::Unanswered;
    sent += n;
  }
  char answer[3] = {};
  qsizetype got = 0;
  while (got < 3) {
    if (!waitFor(socket.get(), POLLIN, deadline)) return HandOffOutcome::Unanswered;
    const ssize_t n = ::recv(socket.get(), answer + got, static_cast<size_t>(3 - got), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero means the peer closed before the whole confirmation arrived.
    if (n <= 0) return HandOffOutcome::Unanswered;
    got += n;
  }
  return std::memcmp(answer, "ok\n", 3) == 0 ? HandOffOutcome::Taken : HandOffOutcome::Unanswered;
}

}  // namespace quillon::shell
