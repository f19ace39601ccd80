/*
 * Carries a connection straight to its destination: it dials TCP or UDP, reports the outcome on
 * the link, then relays between the two sides. A failed dial or a link of the wrong kind is
 * reported before returning, and the base class closes the link afterwards. The upstream is handed
 * to the connection before success is reported, so a cancel during the relay closes it.
 */
#include "core/outbound/freedom.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/relay.h"
#include "core/stream/socket_stream.h"
#include "core/transport/tcp_dial.h"

namespace quillon::core {

namespace asio = boost::asio;

namespace {

// Presents a UDP socket as a packet stream, one datagram per call. The socket must be connected,
// since neither send nor receive names a peer.
class UdpSocketPackets final : public PacketStream {
 public:
  explicit UdpSocketPackets(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<IoResult> readPacket(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await socket_.async_receive(buffer, asio::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }
  asio::awaitable<error_code> writePacket(asio::const_buffer packet) override {
    auto [ec, n] = co_await socket_.async_send(packet, asio::as_tuple(asio::use_awaitable));
    // A refused datagram (ICMP port unreachable) is not the end of a UDP flow.
    if (ec == asio::error::connection_refused) ec = {};
    co_return ec;
  }
  void close() override {
    // The close runs on the socket's executor, so it does not race with operations there; the
    // captured shared pointer keeps the object alive until then.
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      static_cast<UdpSocketPackets&>(*self).socket_.close(ignored);
    });
  }

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace

asio::awaitable<void> Freedom::serve(const Context& context, const Link& link, Connection& connection) {
  const auto& d = context.destination;
  auto stepScope = connection.scope()->child();
  if (d.network == Network::tcp) {
    if (!link.stream()) {
      link.established(Error("freedom: link does not match the destination network"));
      co_return;
    }
    Result<asio::ip::tcp::socket> socket = Error("unreached");
    {
      // The deadline lives only in this block, so it limits the dial and not the relay. It gets
      // the child scope, which can be cancelled without ending the whole connection.
      Deadline deadline(co_await asio::this_coro::executor, env()->options.handshakeTimeout, stepScope);
      socket = co_await dialTcp(d.host, d.port, env()->options.sockets, stepScope);
      // A dial that failed because the connection was cancelled keeps its own error.
      if (!socket && deadline.expired() && !connection.cancelled()) socket = Error("connect timed out");
    }
    if (!socket) {
      link.established(Error::wrap("freedom", socket.error()));
      co_return;
    }
    StreamPtr upstream = std::make_shared<SocketStream>(std::move(*socket));
    StreamPtr inbound = link.stream();
    connection.own(upstream);
    link.established(okStatus());
    co_await relayStreams(inbound, upstream, env()->options.idleTimeout);
    co_return;
  }
  if (!link.packets()) {
    link.established(Error("freedom: link does not match the destination network"));
    co_return;
  }
  auto socket = co_await dialUdp(d.host, d.port, env()->options.sockets, stepScope);
  if (!socket) {
    link.established(Error::wrap("freedom", socket.error()));
    co_return;
  }
  PacketStreamPtr upstream = std::make_shared<UdpSocketPackets>(std::move(*socket));
  PacketStreamPtr inbound = link.packets();
  connection.own(upstream);
  link.established(okStatus());
  co_await relayPackets(inbound, upstream, env()->options.udpIdleTimeout);
}

}  // namespace quillon::core
