/*
 * Each setter keeps its argument in a public field and then goes through record(), which logs the
 * method with its link index and picks the result. Tests set `failing` beforehand, then read
 * `calls` for the order and the fields for the latest arguments.
 */
#pragma once
// systemd-resolved as a script: records every call, fails the one it is told to.

#include <string>
#include <vector>

#include "dns/resolved_bus.h"

namespace quillon::dns::testing {

class FakeResolvedBus final : public ResolvedBus {
 public:
  bool isRunning = true;
  std::string failing;  // the method that fails, e.g. "SetLinkDomains"
  std::vector<std::string> calls;
  std::vector<LinkServer> servers;
  std::vector<LinkDomain> domains;
  bool defaultRoute = false;

  bool running() override { return isRunning; }
  Status setLinkDns(int index, const std::vector<LinkServer>& s) override {
    servers = s;
    return record("SetLinkDNS", index);
  }
  Status setLinkDomains(int index, const std::vector<LinkDomain>& d) override {
    domains = d;
    return record("SetLinkDomains", index);
  }
  Status setLinkDefaultRoute(int index, bool enable) override {
    defaultRoute = enable;
    return record("SetLinkDefaultRoute", index);
  }
  Status revertLink(int index) override { return record("RevertLink", index); }

 private:
  Status record(const std::string& method, int index) {
    // Logged before the failure check, so a refused call shows up too, as in "RevertLink 5".
    calls.push_back(method + " " + std::to_string(index));
    if (method == failing) return Error("access denied");
    return okStatus();
  }
};

}  // namespace quillon::dns::testing
