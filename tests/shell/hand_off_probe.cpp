// A start of another user, for the hand-off tests: run as that user, it either hands off as
// quillon would ("hand-off PATH LINK", exit code: the outcome) or sends a well-formed line
// without checking who listens ("raw PATH LINK", exit code 0 when it was refused: no "ok" came
// back).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <cstring>

#include "shell/instance/hand_off.h"
#include "shell/instance/hand_off_message.h"

using namespace quillon::shell;

int main(int argc, char** argv) {
  if (argc != 4) return 100;
  const QString path = QFile::decodeName(argv[2]);
  const QString link = QString::fromUtf8(argv[3]);
  if (std::strcmp(argv[1], "hand-off") == 0) return static_cast<int>(handOff(path, {link}));

  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[2], sizeof address.sun_path - 1);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 101;
  const QByteArray line = encodeHandOff({link});
  // A server that drops the connection at once makes the write fail: refused as well.
  if (::send(s, line.constData(), static_cast<size_t>(line.size()), MSG_NOSIGNAL) != line.size()) return 0;
  char answer[3] = {};
  // Closed or reset without "ok".
  return ::read(s, answer, sizeof answer) == 3 && std::memcmp(answer, "ok\n", 3) == 0 ? 103 : 0;
}
