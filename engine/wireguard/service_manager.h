#pragma once
// Our small service manager: a service is a record in a root-only directory and, once started,
// a detached root process that outlives whoever started it. Stopping is a signal; the process
// writes its exit code back into its record as it ends.

#include <string>
#include <vector>

#include "base/result.h"

namespace quillon::wireguard {

inline constexpr char kOwnProcessType[] = "own process";
inline constexpr char kRootAccount[] = "root";

struct ServiceRecord {
  std::string name;
  std::string displayName;
  std::vector<std::string> commandLine;  // program first
  std::string type = kOwnProcessType;
  std::string account = kRootAccount;
};

enum class ServiceState { stopped, startPending, running, stopPending };

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  int processId = 0;  // 0 unless running or stopping
  int exitCode = 0;   // of a stopped service; nonzero when it died without writing one
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // false: no service of that name.
  virtual Result<bool> exists(const std::string& name) = 0;
  // Fails when a service of that name exists.
  virtual Status create(const ServiceRecord& record) = 0;
  virtual Result<ServiceRecord> configuration(const std::string& name) = 0;
  virtual Status start(const std::string& name) = 0;
  virtual Result<ServiceStatus> query(const std::string& name) = 0;
  // Asks a running service to stop; false when it was not running.
  virtual Result<bool> stop(const std::string& name) = 0;
  virtual Status remove(const std::string& name) = 0;
  // Called by the service process itself: once it is up, when it begins to stop, as it ends.
  virtual Status reportRunning(const std::string& name) = 0;
  virtual Status reportStopping(const std::string& name) = 0;
  virtual Status reportExit(const std::string& name, int exitCode) = 0;
};

// Records in `directory` (root-only, 0700); the system's lives under /run.
inline constexpr char kServiceDirectory[] = "/run/quillon/services";
ServiceManager& systemServiceManager();

}  // namespace quillon::wireguard
