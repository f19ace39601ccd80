#pragma once
// A dialer whose sockets are bound to the physical interface before they connect, so that
// neither the tunnel's routes nor its DNS take part. Every socket carries the engine's mark.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>

#include "base/result.h"
#include "latency/physical_interface.h"

namespace quillon::latency {

using Clock = std::chrono::steady_clock;

struct TcpConnect {
  boost::system::error_code error;           // set when the connect failed
  std::optional<boost::asio::ip::tcp::socket> socket;
};

class LatencyDialer {
 public:
  LatencyDialer(InterfaceRow iface, std::chrono::milliseconds connectLimit)
      : iface_(std::move(iface)), connectLimit_(connectLimit) {}

  const InterfaceRow& interfaceRow() const { return iface_; }
  std::chrono::milliseconds connectLimit() const { return connectLimit_; }
  void setConnectLimit(std::chrono::milliseconds limit) { connectLimit_ = limit; }

  // One TCP connect, bounded by the connect limit and by `deadline`; a limit that ends the
  // connect gives deadlineExceeded(). A half-made connection is closed.
  boost::asio::awaitable<TcpConnect> connectTcp(boost::asio::ip::tcp::endpoint to, Clock::time_point deadline) const;

  // A UDP socket connected to `to` (a local step only: nothing is sent).
  Result<boost::asio::ip::udp::socket> connectUdp(const boost::asio::any_io_executor& executor,
                                                  boost::asio::ip::udp::endpoint to) const;

 private:
  InterfaceRow iface_;
  std::chrono::milliseconds connectLimit_;
};

inline constexpr std::chrono::milliseconds kLatencyConnectLimit{2500};

// Connects an open socket, giving up with deadlineExceeded() at `deadline`.
boost::asio::awaitable<boost::system::error_code> connectWithin(boost::asio::ip::tcp::socket& socket,
                                                                boost::asio::ip::tcp::endpoint to,
                                                                Clock::time_point deadline);

// The family of an address: IPv4 also for an IPv4-mapped IPv6 address.
Family familyOf(const boost::asio::ip::address& address);

// A dialer bound to the physical interface of the address's family, with the 2.5 s limit.
Result<LatencyDialer> latencyDialer(InterfaceTable& table, const boost::asio::ip::address& address);

}  // namespace quillon::latency
