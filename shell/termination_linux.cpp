/*
 * Turns termination signals into an ordinary quit of the event loop. The handler writes a byte to
 * one end of a socket pair; a notifier on the other end wakes the loop, which empties the socket
 * and quits outside signal context. The pair and notifier are set up before the handlers that
 * depend on them.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

#include "shell/termination.h"

namespace quillon::shell {

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // Only async-signal-safe calls here; the loop reads the byte.
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
  // The interrupted code may be about to read errno, which write can change.
  errno = saved;
}
}  // namespace

void quitOnTerminationSignals(QCoreApplication& application) {
  // On failure no handler is installed, so the signals keep the behaviour they had.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [&application] {
    char bytes[16];
    // The socket does not block, so read fails once it is empty and ends the loop; several signals
    // may share one wake-up.
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    application.quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace quillon::shell
