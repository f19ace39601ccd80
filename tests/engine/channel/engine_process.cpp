/*
 * Runs the engine as a child process with pipes on its standard input and output. A writer thread
 * sends the input while the calling thread collects output and then waits for the exit, both under
 * one deadline. The writer is joined only after the child has been reaped.
 */
#include "engine_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quillon::testing {

EngineRun runEngine(const std::string& input, bool keepInputOpen, int timeoutSeconds) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps stray pipe ends out of the engine; an inherited write end would stop it
  // from ever seeing end of input. The dup2 copies lose the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(QUILLON_ENGINE_PATH, "quillon-vpn", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  // Writing runs beside reading: the engine answers while we are still sending.
  std::thread writer([fd = in[1], &input, keepInputOpen] {
    std::size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(fd, input.data() + at, input.size() - at);
      // With SIGPIPE ignored, writing to an engine that has exited fails here instead of killing
      // the test program.
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (!keepInputOpen) ::close(fd);
  });

  EngineRun run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // The 100 ms limit lets the deadline be checked again while the engine is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;  // the engine closed its output: it is exiting
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // Death by a signal is reported as 128 plus its number, so signal 9 gives 137.
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (run.exitCode == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The child's end of the pipe is gone by now, so a write still blocked on a full pipe fails and
  // the thread ends.
  writer.join();
  if (keepInputOpen) ::close(in[1]);
  ::close(out[0]);
  return run;
}

}  // namespace quillon::testing
