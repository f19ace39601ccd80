/*
 * Opens sockets that leave through one physical interface. The address gives the family, the
 * family picks the interface, and a socket is then opened, marked and bound to the device before
 * it connects, since the route is chosen at connect time. TCP connects run against a timer; a UDP
 * connect is immediate. Mapped IPv4 addresses are unwrapped first, so that socket family and
 * interface agree.
 */
#include "latency/latency_dialer.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "latency/address_class.h"
#include "latency/deadline_error.h"
#include "net/socket_mark.h"

namespace quillon::latency {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {

// Binds to the device by name, which on Linux also takes the socket past the tunnel's
// half-default routes; the mark lets the kill switch tell our traffic from everyone else's.
// Returns the system error number of the failed step, 0 on success.
template <class Socket>
int prepare(Socket& socket, const InterfaceRow& iface) {
  // Should the mark fail with errno at 0, EPERM keeps the result from reading as success.
  if (!net::markEngineSocket(socket.native_handle())) return errno ? errno : EPERM;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, iface.name.data(),
                   static_cast<socklen_t>(iface.name.size())) != 0)
    return errno;
  return 0;
}

}  // namespace

asio::awaitable<boost::system::error_code> connectWithin(ip::tcp::socket& socket, ip::tcp::endpoint to,
                                                         Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // as_tuple hands errors over as values, so a refused connect finishes the race at once; as an
  // exception it would leave the operator waiting for the timer. The side that loses is cancelled.
  auto first = co_await (socket.async_connect(to, asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) co_return deadlineExceeded();
  auto [connectError] = std::get<0>(first);
  co_return connectError;
}

Family familyOf(const ip::address& address) { return unmapped(address).is_v4() ? Family::v4 : Family::v6; }

asio::awaitable<TcpConnect> LatencyDialer::connectTcp(ip::tcp::endpoint to, Clock::time_point deadline) const {
  auto executor = co_await asio::this_coro::executor;
  to = ip::tcp::endpoint(unmapped(to.address()), to.port());
  TcpConnect out;
  ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(to.protocol(), ec);
  if (ec) {
    out.error = ec;
    co_return out;
  }
  if (int failure = prepare(socket, iface_)) {
    out.error = boost::system::error_code(failure, boost::system::system_category());
    co_return out;
  }
  // The earlier limit wins: with a 2500 ms connect limit, 3000 ms left gives 2500 and 1000 ms left
  // gives 1000.
  out.error = co_await connectWithin(socket, to, std::min(deadline, Clock::now() + connectLimit_));
  if (out.error) {
    // The close reports into ec, so the connect's own error in out.error is kept.
    socket.close(ec);
    co_return out;
  }
  out.socket.emplace(std::move(socket));
  co_return out;
}

Result<ip::udp::socket> LatencyDialer::connectUdp(const asio::any_io_executor& executor, ip::udp::endpoint to) const {
  to = ip::udp::endpoint(unmapped(to.address()), to.port());
  ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(to.protocol(), ec);
  if (ec) return Error("open socket: " + ec.message());
  // Returning early destroys the local socket, which closes it.
  if (int failure = prepare(socket, iface_)) return Error(std::string("prepare socket: ") + std::strerror(failure));
  socket.connect(to, ec);
  if (ec) return Error("connect socket: " + ec.message());
  return socket;
}

// Fails with the lookup's error when no interface is found for the address's family.
Result<LatencyDialer> latencyDialer(InterfaceTable& table, const ip::address& address) {
  auto iface = latencyInterface(table, familyOf(address));
  if (!iface) return iface.error();
  return LatencyDialer(std::move(*iface), kLatencyConnectLimit);
}

}  // namespace quillon::latency
