// The process as the WireGuard tunnel service: it runs the staged driver (wireguard-go) for
// "QuillonWG" as its child, configures it over its UAPI socket, gives the interface its
// addresses, MTU and routes, blocks traffic outside a full tunnel, and undoes all of it when
// it is asked to stop or when the driver ends.

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "dns/system_dns.h"
#include "net/socket_mark.h"
#include "wireguard/control_socket.h"
#include "wireguard/service.h"
#include "wireguard/service_manager.h"
#include "wireguard/service_names.h"
#include "wireguard/staging.h"
#include "wireguard/tunnel_guard.h"
#include "wireguard/tunnel_routes.h"
#include "wireguard/uapi.h"
#include "wireguard/unique_fd.h"
#include "wireguard/wireguard_config.h"

namespace quillon::wireguard {
namespace {

using namespace std::chrono_literals;

void log(const std::string& line) { std::fprintf(stderr, "Quillon WireGuard service: %s\n", line.c_str()); }

// The protected configuration: a root-owned regular file of mode 0600, read without following
// a link. Anything else was put there or changed by someone else.
Result<std::string> readProtectedConfiguration(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Error("WireGuard configuration unavailable");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600 ||
      static_cast<std::size_t>(st.st_size) > kMaxConfigurationBytes)
    return Error("unsafe WireGuard configuration file");
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return Error("WireGuard configuration unavailable");
  return text;
}

Result<std::string> resolveEndpoint(const wgPeer& peer) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(peer.EndpointPort);
  if (::getaddrinfo(peer.EndpointHost.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    return Error("WireGuard endpoint unresolvable");
  char host[NI_MAXHOST];
  int family = found->ai_family;
  int rc = ::getnameinfo(found->ai_addr, found->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  if (rc != 0) return Error("WireGuard endpoint unresolvable");
  return family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

class Driver {
 public:
  // wireguard-go in the foreground, as our child; it goes when we go, also when we are killed.
  static Result<Driver> start(const std::string& program) {
    pid_t pid = ::fork();
    if (pid < 0) return Error("start WireGuard driver");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(2, 1);
      ::close_range(3, ~0u, 0);
      const char* argv[] = {program.c_str(), "-f", kTunnelName, nullptr};
      const char* env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LOG_LEVEL=error", nullptr};
      ::execve(program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(env));
      ::_exit(127);
    }
    return Driver(pid);
  }
  Driver(Driver&& o) noexcept : pid_(std::exchange(o.pid_, 0)) {}
  ~Driver() { stop(); }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return false;
    }
    return true;
  }

  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50 && running(); ++i) std::this_thread::sleep_for(100ms);
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

 private:
  explicit Driver(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Everything the tunnel set up, undone in reverse when it goes.
struct Tunnel {
  explicit Tunnel(dns::SystemDns& systemDns) : dns(systemDns) {}
  dns::SystemDns& dns;
  std::optional<Driver> driver;
  std::unique_ptr<TunnelGuard> guard;
  bool rules = false;
  // The device goes first, and the block last, so nothing leaves outside the tunnel while it
  // is taken down; the system's resolver settings come back in between.
  ~Tunnel() {
    driver.reset();
    if (rules) removeRules(net::kEngineMark);
    if (auto s = dns.restore(); !s) log(s.error().text());
    guard.reset();
  }
};

Status bringUp(Tunnel& tunnel, const std::string& root, const WireGuardSettings& settings) {
  std::vector<std::string> endpoints;
  for (const auto& peer : settings.Peers) {
    auto endpoint = resolveEndpoint(peer);
    if (!endpoint) return endpoint.error();
    endpoints.push_back(*endpoint);
  }
  auto driver = Driver::start(wgPath(wgPath(root, kRuntimeDirectory), kDriverFile));
  if (!driver) return driver.error();
  tunnel.driver.emplace(std::move(*driver));

  std::string socket = uapiSocketPath(kTunnelName);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!uapiExchange(socket, "get=1\n\n")) {
    if (!tunnel.driver->running()) return Error("WireGuard driver ended");
    if (std::chrono::steady_clock::now() > deadline) return Error("WireGuard driver did not come up");
    std::this_thread::sleep_for(50ms);
  }
  if (auto s = uapiSet(socket, uapiSetBody(settings, endpoints, net::kEngineMark)); !s) return s;

  int index = static_cast<int>(::if_nametoindex(kTunnelName));
  if (index == 0) return Error("WireGuard interface missing");
  if (auto s = configureTunnelLink(index, settings.MTU); !s) return s;
  for (const auto& address : settings.Addresses)
    if (auto s = addTunnelAddress(index, address); !s) return s;
  std::vector<std::string> dnsServers;
  for (const auto& server : settings.DNS) dnsServers.push_back(server.address);
  RoutePlan plan = planRoutes(settings);
  if (plan.full()) {
    auto guard = TunnelGuard::install(static_cast<std::uint32_t>(index), net::kEngineMark, dnsServers);
    if (!guard) return guard.error();
    tunnel.guard = std::move(*guard);
  }
  tunnel.rules = plan.full();
  if (auto s = applyRoutes(index, plan, net::kEngineMark); !s) return s;
  // Every lookup of the system goes to the configuration's servers, through the tunnel.
  if (dnsServers.empty()) return okStatus();
  return tunnel.dns.apply(dns::TunnelDns{index, std::move(dnsServers)});
}

// Until a stop signal (exit code 0) or the driver's end (1).
int waitForStop(Tunnel& tunnel, int signals) {
  while (true) {
    signalfd_siginfo info{};
    ssize_t n = ::read(signals, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info) && info.ssi_signo != SIGCHLD) return 0;
    if (!tunnel.driver->running()) {
      log("WireGuard driver ended");
      return 1;
    }
  }
}

int serve(const std::string& path) {
  auto root = wgRoot();
  if (!root) {
    log(root.error().text());
    return 1;
  }
  // Linux paths are case-sensitive: the path must be exactly ours.
  if (path != configurationPath(*root)) {
    log("invalid WireGuard service configuration path");
    return 1;
  }
  if (auto s = secureWGDirectory(wgPath(*root, kConfigurationsDirectory)); !s) {
    log(s.error().text());
    return 1;
  }
  auto text = readProtectedConfiguration(path);
  if (!text) {
    log(text.error().text());
    return 1;
  }
  auto settings = readWireGuard(*text);
  if (!settings) {
    log(settings.error().text());
    return 1;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&stopSignals, s);
  ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  Fd signals(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!signals) return 1;
  std::signal(SIGPIPE, SIG_IGN);

  // The control socket is open before the tunnel comes up; its requests run on a thread of
  // their own.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto listener = listenWGControl(io.get_executor());
  if (!listener) {
    log(listener.error().text());
    return 1;
  }
  std::thread controlThread([&io] { io.run(); });
  struct StopControl {
    boost::asio::io_context& io;
    std::thread& thread;
    std::unique_ptr<ControlListener>& listener;
    ~StopControl() {
      listener.reset();
      io.stop();
      thread.join();
    }
  } stopControl{io, controlThread, *listener};

  // Kept under the WireGuard root, apart from the engine's own: an engine that starts while the
  // service runs must not take the service's resolver settings back. Made here, it also puts
  // back what a killed service left replaced.
  auto systemDns = dns::makeSystemDns(*root);
  Tunnel tunnel(*systemDns);
  if (auto s = bringUp(tunnel, *root, *settings); !s) {
    log(s.error().text());
    return 1;
  }
  (void)systemServiceManager().reportRunning(kServiceName);
  int code = waitForStop(tunnel, signals.get());
  // Whoever asks from now on sees the service stopping, not an adapter that fails to answer.
  (void)systemServiceManager().reportStopping(kServiceName);
  return code;
}

}  // namespace

std::string configurationPath(const std::string& root) {
  return wgPath(wgPath(root, kConfigurationsDirectory), kConfigurationFile);
}

std::string stagedProgramPath(const std::string& root) { return wgPath(wgPath(root, kRuntimeDirectory), kStagedProgram); }

int runWireGuardService(const std::string& configurationPath) {
  int code = serve(configurationPath);
  (void)systemServiceManager().reportExit(kServiceName, code);
  return code;
}

}  // namespace quillon::wireguard
