/*
 * Lets a test prepare services, choose failures and read back which requests were made in which
 * order. A record goes in with create(), start() and stop() change its state, and remove() erases
 * it; these four are logged, while lookups and reports are not.
 */
#pragma once
// A service manager in memory: records, a state per service, and what was asked of it.

#include <map>
#include <string>
#include <vector>

#include "wireguard/service_manager.h"

namespace quillon::wireguard {

class FakeServices final : public ServiceManager {
 public:
  struct Entry {
    ServiceRecord record;
    ServiceStatus status;
  };
  std::map<std::string, Entry> services;
  std::vector<std::string> calls;
  bool failCreate = false, failStart = false;
  // A stop request leaves the service in this state (stopped: it ends at once).
  ServiceState afterStop = ServiceState::stopped;
  int nextPid = 4242;

  Result<bool> exists(const std::string& name) override { return services.contains(name); }
  Status create(const ServiceRecord& record) override {
    calls.push_back("create");
    // Logged before this check, so a refused request still shows in calls.
    if (failCreate) return Error("refused");
    if (services.contains(record.name)) return Error("exists");
    services[record.name] = Entry{record, {}};
    return okStatus();
  }
  Result<ServiceRecord> configuration(const std::string& name) override {
    if (!services.contains(name)) return Error("absent");
    return services[name].record;
  }
  Status start(const std::string& name) override {
    calls.push_back("start");
    if (failStart) return Error("refused");
    // Every start gives the same process ID until a test changes nextPid.
    services[name].status = ServiceStatus{ServiceState::running, nextPid, 0};
    return okStatus();
  }
  Result<ServiceStatus> query(const std::string& name) override {
    if (!services.contains(name)) return Error("absent");
    return services[name].status;
  }
  Result<bool> stop(const std::string& name) override {
    calls.push_back("stop");
    auto& s = services[name].status;
    if (s.state == ServiceState::stopped) return false;
    // With afterStop set to another state, query() goes on giving that state with the old process
    // ID, which is cleared only when the service has really stopped.
    s.state = afterStop;
    if (afterStop == ServiceState::stopped) s.processId = 0;
    return true;
  }
  Status remove(const std::string& name) override {
    calls.push_back("remove");
    services.erase(name);
    return okStatus();
  }
  Status reportRunning(const std::string&) override { return okStatus(); }
  Status reportStopping(const std::string&) override { return okStatus(); }
  Status reportExit(const std::string&, int) override { return okStatus(); }
};

}  // namespace quillon::wireguard
