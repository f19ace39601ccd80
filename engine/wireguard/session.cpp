/*
 * Runs the engine's single WireGuard session on top of a system service. Starting validates the
 * configuration, writes it to a protected file, stages the program, then creates and starts the
 * service, undoing the earlier steps when one fails. Status combines the service's state with the
 * adapter's counters, and stopping waits for the service to end before its record and
 * configuration are removed. The coroutines take the session lock first, so they run one at a
 * time. At engine start a service left by an earlier engine is adopted, but only if its record
 * matches exactly what this engine would create.
 */
#include "wireguard/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "wireguard/service_names.h"
#include "wireguard/unique_fd.h"
#include "wireguard/wireguard_config.h"

namespace quillon::wireguard {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// In seconds, like the Unix times it is compared with.
constexpr std::int64_t kHandshakeFresh = 180;

Json stoppingStatus(const ServiceStatus& s) {
  if (s.state == ServiceState::stopPending) return Json{{"state", "disconnecting"}};
  // Exit code 0 is an orderly stop and gives "stopped": true. Any other code, such as the 1 that
  // the Linux service manager reports for a killed service, gives false.
  return Json{{"state", "disconnected"}, {"stopped", s.exitCode == 0}};
}

// Written root-only through a temporary file, flushed and renamed into place, as the service
// will read it: root:root 0600 in a 0700 directory.
Status writeConfiguration(const std::string& root, const std::string& text) {
  std::string directory = wgPath(root, kConfigurationsDirectory);
  if (auto s = secureWGDirectory(directory); !s) return s;
  std::string path = configurationPath(root);
  // The temporary file sits in the target directory so that the rename stays within one file
  // system and replaces the old configuration in one step.
  std::string temporary = wgPath(directory, ".quillon-conf-" + std::to_string(::getpid()));
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Error("could not protect WireGuard configuration");
  // The mode given to open() applies only to a newly created file and passes through the umask, so
  // owner and mode are set again here. The service refuses a file that isn't root's with mode
  // 0600.
  bool ok = ::fchown(fd.get(), 0, 0) == 0 && ::fchmod(fd.get(), 0600) == 0 &&
            ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd.get()) == 0;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return Error("could not protect WireGuard configuration");
  }
  return okStatus();
}

Status removeConfiguration(const std::string& path) {
  // LinuxWG::stop() clears its path once the file is gone, so a repeated stop has nothing to
  // remove.
  if (path.empty()) return okStatus();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error("could not remove protected WireGuard configuration");
  return okStatus();
}

}  // namespace

Json adapterStatus(const std::vector<PeerCounters>& peers, bool physicalInterface, std::int64_t started,
                   std::int64_t now) {
  std::uint64_t rx = 0, tx = 0;
  // The newest handshake of any one peer decides; 0 means that there has been none.
  std::int64_t latest = 0;
  for (const auto& p : peers) {
    rx += p.rxBytes;
    tx += p.txBytes;
    latest = std::max(latest, p.lastHandshake);
  }
  // Without a physical interface the reason stays "offline", however recent the handshake is.
  std::string state = "reconnecting", reason = "offline";
  if (physicalInterface) {
    // A handshake from before this session doesn't count. With started 1000 and latest 1100, the
    // tunnel is connected at 1279 (179 seconds) and reconnecting at 1280 (180 seconds).
    bool fresh = latest > 0 && latest >= started && now - latest < kHandshakeFresh;
    state = fresh ? "connected" : "reconnecting";
    reason = fresh ? "" : "vpn_unreachable";
  }
  return Json{{"state", state}, {"reason", reason}, {"rx_bytes", rx}, {"tx_bytes", tx}};
}

bool ownsWGService(const std::string& root, const ServiceRecord& record) {
  // The size is checked first because the later terms index the command line. restoreWireGuard()
  // adopts a service only when all of this matches.
  return record.commandLine.size() == 3 && record.commandLine[1] == kServiceSwitch &&
         record.commandLine[0] == stagedProgramPath(root) && record.commandLine[2] == configurationPath(root) &&
         record.type == kOwnProcessType && record.account == kRootAccount;
}

// Holds what a stop still has to undo. service_ and path_ are cleared as their steps succeed, so a
// stop that failed halfway can be called again and goes on from there.
class WireGuard::LinuxWG final : public wgSession {
 public:
  LinuxWG(WireGuard& owner, std::string path, std::int64_t started)
      : owner_(owner), path_(std::move(path)), started_(started) {}

  bool hasService() const { return service_; }

  Result<ServiceStatus> query() { return owner_.platform_.services.query(kServiceName); }

  Result<Json> status() override {
    if (!service_) return Json{{"state", "disconnected"}};
    auto s = query();
    if (!s) return Error("WireGuard service unavailable");
    if (s->state == ServiceState::stopped || s->state == ServiceState::stopPending) return stoppingStatus(*s);
    // The service reports itself running once the adapter is configured.
    if (s->state == ServiceState::startPending) return Json{{"state", "connecting"}};
    auto peers = owner_.platform_.counters();
    if (!peers) {
      // This exact error text means that the adapter isn't there yet, so it reads as connecting
      // and not as a failure.
      if (peers.error().text() == "adapter unavailable") return Json{{"state", "connecting"}};
      // The service may have begun to stop after the first query, which would explain the missing
      // counters; a second query tells that from a real failure.
      auto again = query();
      if (again && (again->state == ServiceState::stopped || again->state == ServiceState::stopPending))
        return stoppingStatus(*again);
      return Error("WireGuard statistics unavailable");
    }
    return adapterStatus(*peers, owner_.platform_.physicalInterfacePresent(), started_, owner_.platform_.now());
  }

  asio::awaitable<Status> stop() override {
    if (service_) {
      auto asked = owner_.platform_.services.stop(kServiceName);
      if (!asked) co_return Error("could not stop WireGuard service");
      // The wait uses a steady clock, so a change of the system time can't shorten or stretch it.
      auto clock = [this] {
        return owner_.platform_.steadyNow ? owner_.platform_.steadyNow() : std::chrono::steady_clock::now();
      };
      auto since = clock();
      while (true) {
        auto s = query();
        if (!s) co_return Error("WireGuard service status unavailable");
        if (s->state == ServiceState::stopped) break;
        // Giving up leaves service_ set and the session in place, so the caller can ask for the
        // stop again.
        if (clock() - since > 15s) co_return Error("WireGuard is still stopping");
        co_await owner_.platform_.sleep(100ms);
      }
      if (!owner_.platform_.services.remove(kServiceName)) co_return Error("could not remove stopped WireGuard service");
      // From here on a retry skips the service and starts at the configuration file.
      service_ = false;
    }
    if (auto s = removeConfiguration(path_); !s) co_return s;
    path_.clear();
    // The guard is released last, after the service has ended and its configuration is gone. If
    // this fails, the stop fails and the session is kept.
    co_return owner_.guard_.platformGuard(false);
  }

 private:
  WireGuard& owner_;
  bool service_ = true;
  std::string path_;
  std::int64_t started_;
};

WireGuard::WireGuard(SessionPlatform platform, killswitch::Guard& guard) : platform_(std::move(platform)), guard_(guard) {}
WireGuard::~WireGuard() = default;

asio::awaitable<Status> WireGuard::startWireGuard(std::string text, bool) {
  auto held = co_await lock_.lock();
  // Parsed only to reject bad text before anything is changed; the file gets the text as it was
  // given.
  if (auto s = parseWireGuard(text); !s) co_return s;
  if (session_) co_return Error("WireGuard is already running");
  if (::geteuid() != 0) co_return Error("WireGuard service requires administrator permission");
  auto exists = platform_.services.exists(kServiceName);
  if (!exists) co_return Error("WireGuard service requires administrator permission");
  if (*exists) co_return Error("Quillon WireGuard service already exists");
  auto root = platform_.root();
  if (!root) co_return root.error();
  if (auto s = writeConfiguration(*root, text); !s) co_return s;
  std::string path = configurationPath(*root);
  auto program = platform_.stage(*root);
  if (!program) {
    (void)removeConfiguration(path);
    co_return program.error();
  }
  // Must stay in step with ownsWGService(), or a restarted engine would refuse to adopt its own
  // service.
  ServiceRecord record{kServiceName, kServiceDisplayName, {*program, kServiceSwitch, path}};
  if (!platform_.services.create(record)) {
    (void)removeConfiguration(path);
    co_return Error("could not create WireGuard service");
  }
  // Made before the service starts, so the start time it keeps is no later than the tunnel's first
  // handshake.
  auto session = std::make_unique<LinuxWG>(*this, path, platform_.now());
  if (!platform_.services.start(kServiceName)) {
    (void)platform_.services.remove(kServiceName);
    (void)removeConfiguration(path);
    co_return Error("could not start WireGuard service");
  }
  // The session is published only after the service has started, so a failed start leaves none
  // behind.
  session_ = std::move(session);
  co_return okStatus();
}

asio::awaitable<Status> WireGuard::stopWireGuard() {
  auto held = co_await lock_.lock();
  if (!session_) co_return okStatus();
  // The lock is held throughout the wait, so status requests queue until the stop succeeds or
  // gives up.
  Status stopped = co_await session_->stop();
  if (stopped) session_.reset();
  co_return stopped;
}

asio::awaitable<Result<Json>> WireGuard::wireGuardStatus() {
  auto held = co_await lock_.lock();
  if (!session_) co_return Json{{"state", "disconnected"}};
  co_return session_->status();
}

Status WireGuard::restoreWireGuard() {
  // Without root there is no service of ours to find, and the engine serves requests anyway.
  if (::geteuid() != 0) return okStatus();
  auto exists = platform_.services.exists(kServiceName);
  if (!exists) return Error("WireGuard service manager unavailable");
  if (!*exists) {
    // Done only when no service exists, because an existing one may still be using the resolver
    // settings it put in place.
    if (platform_.restoreLeftDns) platform_.restoreLeftDns();
    return okStatus();
  }
  auto root = platform_.root();
  if (!root) return root.error();
  auto record = platform_.services.configuration(kServiceName);
  if (!record || !ownsWGService(*root, *record)) return Error("WireGuard service ownership changed");
  auto held = lock_.tryLock();
  // The real start time isn't known, so 0 lets a handshake made before this engine started count,
  // as long as it is fresh.
  session_ = std::make_unique<LinuxWG>(*this, configurationPath(*root), 0);
  return okStatus();
}

bool WireGuard::wireGuardPlatformAbsent() {
  auto exists = platform_.services.exists(kServiceName);
  // A failed lookup gives false: not knowing is not the same as absent.
  return exists && !*exists;
}

asio::awaitable<Result<std::optional<int>>> WireGuard::runningService() {
  auto held = co_await lock_.lock();
  if (!session_ || !session_->hasService()) co_return std::optional<int>{};
  auto s = session_->query();
  if (!s) co_return Error("control_connection_pipe");
  if (s->state == ServiceState::stopped) co_return std::optional<int>{};
  // A service that is still starting or stopping also has its process id returned.
  co_return std::optional<int>{s->processId};
}

asio::awaitable<const void*> WireGuard::currentSession() {
  auto held = co_await lock_.lock();
  co_return session_.get();
}

asio::awaitable<bool> WireGuard::stillRunning(const void* session, int processId) {
  auto held = co_await lock_.lock();
  // The pointer is only compared, never dereferenced, so a caller may pass one whose session has
  // already ended.
  if (!session_ || session_.get() != session || !session_->hasService()) co_return false;
  auto s = session_->query();
  // The process id must match too, and a failed query counts as not running.
  co_return s && s->state != ServiceState::stopped && s->processId == processId;
}

}  // namespace quillon::wireguard
