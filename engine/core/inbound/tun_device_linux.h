#pragma once
// The kernel objects of the TUN inbound on Linux: the device (a non-persistent one, so it
// vanishes with its descriptor, addresses and routes included), its link settings, addresses
// and routes through rtnetlink, and the physical default interface.

#include <string>
#include <vector>

#include "base/result.h"
#include "core/config/config.h"

namespace quillon::core {

class TunDevice {
 public:
  // Creates the device `name` (IFF_TUN, no packet information header).
  static Result<TunDevice> open(const std::string& name);
  TunDevice(TunDevice&& other) noexcept;
  TunDevice& operator=(TunDevice&& other) noexcept;
  ~TunDevice();

  int fd() const { return fd_; }
  int index() const { return index_; }
  const std::string& name() const { return name_; }
  // Closing the descriptor removes the device and everything attached to it.
  void close();

 private:
  TunDevice(int fd, int index, std::string name) : fd_(fd), index_(index), name_(std::move(name)) {}
  int fd_ = -1;
  int index_ = 0;
  std::string name_;
};

// MTU, description (the interface alias), no IPv6 address generation (no RS/MLD into the
// tunnel), up.
Status configureLink(int index, unsigned mtu, const std::string& description);
// Reverse path filtering of the device in loose mode.
Status looseReversePathFilter(const std::string& name);
// IPv6 addresses are added without duplicate address detection so they are usable at once.
Status addAddress(int index, const Prefix& prefix);
Status addRoute(int index, const Prefix& prefix);

// The interface of the lowest-metric default route that is not `except`, IPv4 first.
Result<std::string> defaultInterface(const std::string& except);

}  // namespace quillon::core
