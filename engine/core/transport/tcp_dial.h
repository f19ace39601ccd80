#pragma once
// Outgoing sockets of the core: resolved, set up by the instance's socket policy (firewall mark,
// interface binding) before they connect, and abandoned at once when the connection is cancelled.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <string>

#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/outbound_env.h"

namespace quillon::core {

Status applySocketPolicy(int fd, const SocketPolicy& policy);

// Connects to the first address of `host` that answers.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialTcp(std::string host, std::uint16_t port,
                                                                      const SocketPolicy& policy,
                                                                      CancelScopePtr scope);
boost::asio::awaitable<Result<boost::asio::ip::udp::socket>> dialUdp(std::string host, std::uint16_t port,
                                                                      const SocketPolicy& policy,
                                                                      CancelScopePtr scope);

// Cancels `scope` when `timeout` passes before the deadline is dropped. Lives on one strand.
class Deadline {
 public:
  Deadline(boost::asio::any_io_executor executor, std::chrono::milliseconds timeout, CancelScopePtr scope);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillon::core
