#include <sys/stat.h>

#include <memory>
#include <string>

#include "dns/chosen_dns.h"
#include "dns/resolved_bus_linux.h"
#include "dns/system_dns.h"

namespace quillon::dns {
namespace {

// Each network namespace has a resolver configuration of its own (`ip netns exec` mounts one
// per namespace), and so a kept original of its own. The first namespace's number is fixed, so
// the kept file is found again after a reboot as well.
constexpr const char* kResolvConf = "/etc/resolv.conf";

std::string namespaceKey() {
  struct stat st;
  if (::stat("/proc/self/ns/net", &st) != 0) return "net";
  return "net-" + std::to_string(st.st_ino);
}

std::string stateDir(const std::string& dataRoot) { return dataRoot + "/dns/" + namespaceKey(); }

class SystemDnsOfThisMachine final : public SystemDns {
 public:
  explicit SystemDnsOfThisMachine(const std::string& dataRoot)
      : bus_(systemResolvedBus()), chosen_(*bus_, kResolvConf, stateDir(dataRoot)) {}
  Status apply(const TunnelDns& dns) override { return chosen_.apply(dns); }
  Status restore() override { return chosen_.restore(); }

 private:
  std::unique_ptr<ResolvedBus> bus_;
  ChosenDns chosen_;
};

}  // namespace

std::unique_ptr<SystemDns> makeSystemDns(const std::string& dataRoot) {
  return std::make_unique<SystemDnsOfThisMachine>(dataRoot);
}

std::string systemResolverConfiguration(const std::string& dataRoot) {
  return ResolvConfDns(kResolvConf, stateDir(dataRoot)).systemText();
}

}  // namespace quillon::dns
