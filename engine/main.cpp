// quillon-vpn: the privileged network engine. Requests arrive as JSON lines on standard
// input; replies leave as JSON lines on standard output, which carries nothing else.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "channel/serve.h"
#include "dns/system_dns.h"
#include "killswitch/make_guard.h"
#include "quillon/build_settings.h"
#include "tunnel/engine.h"
#include "tunnel/tunnel_platform.h"
#include "wireguard/service.h"
#include "wireguard/session.h"

namespace {

namespace asio = boost::asio;
using namespace quillon;

killswitch::Guard* exitGuard = nullptr;

// Whatever way the process leaves, the kill switch goes with it.
struct GuardOnExit {
  ~GuardOnExit() {
    if (exitGuard) (void)std::exchange(exitGuard, nullptr)->platformGuard(false);
  }
};

// An unexpected fault may strike inside a guard operation, whose lock this thread may hold, so
// the guard is not called here: the kernel drops the filtering table with the process anyway.
[[noreturn]] void onTerminate() { std::abort(); }

// Replies get a descriptor of their own; descriptor 1 then points at /dev/null so that
// nothing else in the process can ever write into the reply stream.
int takeReplyDescriptor() {
  int replies = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (replies < 0) return STDOUT_FILENO;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    ::dup2(devnull, STDOUT_FILENO);
    ::close(devnull);
  }
  return replies;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--wireguard-service")
    return wireguard::runWireGuardService(argv[2]) == 0 ? 0 : 1;

  // A vanished client must not kill us with SIGPIPE before the shutdown has run.
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<killswitch::Guard> guardHolder = killswitch::makeGuard();
  killswitch::Guard& guard = *guardHolder;
  exitGuard = &guard;
  GuardOnExit guardOnExit;
  std::set_terminate(onTerminate);
  // Sockets of a tunnel that an earlier engine left (a crash, a restart) may still send from its
  // addresses. A failure here is met again, and reported, by the next connect.
  (void)guard.protectTunnelAddresses();

  // A tunnel service that an earlier engine left running is ours again; a foreign one of that
  // name ends the engine before it reads any request.
  wireguard::WireGuard wireguard(wireguard::systemSessionPlatform(), guard);
  if (!wireguard.restoreWireGuard()) return 1;

  // Tunnelled traffic runs on threads of its own, apart from the control plane.
  asio::io_context coreIo;
  auto coreWork = asio::make_work_guard(coreIo);
  std::vector<std::thread> coreThreads;
  for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); ++i)
    coreThreads.emplace_back([&coreIo] { coreIo.run(); });
  auto platform = tunnel::coreTunnelPlatform(coreIo.get_executor());

  // Made at start, so that a resolver configuration a crashed engine left replaced comes back.
  auto systemDns = dns::makeSystemDns(settings::kDataRoot);
  tunnel::Engine engine(guard, *platform, *systemDns);
  engine.attachWireGuard(&wireguard);
  channel::EngineDispatcher dispatcher({engine, guard, &wireguard});
  channel::ReplyWriter output(takeReplyDescriptor());

  asio::io_context io;
  auto input = channel::fdSource(io.get_executor(), STDIN_FILENO);

  // A termination signal ends the input, so the usual shutdown runs.
  asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) input->close();
  });

  asio::co_spawn(io, channel::serve(dispatcher, *input, output), [&](std::exception_ptr) {
    signals.cancel();
    io.stop();
  });

  // The control plane (channel, engine state, health watch, relay) runs on this one thread;
  // its work is small and mostly waiting, and one thread keeps a round trip free of hand-offs
  // between threads. Bulk traffic runs on the proxy core's own threads.
  io.run();

  // The shutdown has stopped the tunnel; what is left of the core's work is dropped.
  coreWork.reset();
  coreIo.stop();
  for (auto& t : coreThreads) t.join();
  return 0;
}
