#pragma once
// The kernel objects of the TUN inbound on Linux: the device (a non-persistent one, so it
// vanishes with its descriptor, addresses and routes included), its link settings, addresses
// and routes through rtnetlink, and the physical default interface.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/config/config.h"

namespace quillon::core {

// Every packet on the device's descriptor comes and goes behind this header (virtio-net's,
// in host order). With it the device hands TCP over in segments of up to 64 KiB with their
// checksums left partial and takes them back so: one read and one write per 64 KiB instead
// of one per MTU-sized packet.
struct TunPacketHeader {
  std::uint8_t flags = 0;  // kTunNeedsChecksum: the transport checksum is partial
  std::uint8_t gsoType = 0;
  std::uint16_t headerLength = 0, gsoSize = 0, checksumStart = 0, checksumOffset = 0;
};
static_assert(sizeof(TunPacketHeader) == 10);
inline constexpr std::uint8_t kTunNeedsChecksum = 1;

class TunDevice {
 public:
  // Creates the device `name` (IFF_TUN, no packet information header, TunPacketHeader before
  // each packet, TCP segmentation and checksum offload where the kernel grants them).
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
