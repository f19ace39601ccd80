/*
 * Serves each connection by dialing the server, stacking the protocol layers on the transport and
 * relaying until the traffic ends. The layers go bottom up: optional VLESS encryption, the VLESS
 * header stream, then Vision padding when a flow is configured, with XUDP on top for UDP. start
 * must succeed before serve, since it resolves the server and creates the encryption client that
 * serve relies on. Failures during set-up are reported through link.established, which is called
 * once on each path.
 */
#include "core/outbound/vless.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/outbound/vision/flow.h"
#include "core/outbound/vision/vision_stream.h"
#include "core/outbound/vision/xudp_packet_stream.h"
#include "core/outbound/vless_header.h"
#include "core/outbound/vless_packets.h"
#include "core/outbound/vless_stream.h"
#include "core/relay.h"
#include "core/transport/tcp_dial.h"
#include "core/security/raw_access.h"

namespace quillon::core {

namespace asio = boost::asio;

// Settings the dialer cannot work with are refused here, before a handler exists.
Result<HandlerPtr> makeVless(std::string tag, OutboundEnvPtr env, const VlessSpec& spec) {
  auto dialer = StreamDialer::create(spec.stream, spec.server.address, spec.server.port);
  if (!dialer) return dialer.error();
  return HandlerPtr(std::make_shared<Vless>(std::move(tag), std::move(env), spec.server, *dialer));
}

Status Vless::start() {
  if (auto s = OutboundBase::start(); !s) return s;
  if (auto s = dialer_->resolveServer(env()->options.serverLookup); !s) return Error::wrap("vless", s.error());
  // The client is created once and kept, so a repeated start reuses it and connections share its
  // state.
  if (server_.encryption != "none" && !encryption_) {
    auto client = encryption::EncryptionClient::create(server_.encryption);
    if (!client) return Error::wrap("vless", client.error());
    encryption_ = *client;
  }
  return okStatus();
}

asio::awaitable<void> Vless::serve(const Context& context, const Link& link, Connection& connection) {
  const bool udp = context.destination.network == Network::udp;
  // The link must offer the kind of endpoint the destination's network calls for; the relay at the
  // end uses it without another check.
  if (udp ? !link.packets() : !link.stream()) {
    link.established(Error("vless: link does not match the destination network"));
    co_return;
  }
  const bool vision = !server_.flow.empty();
  // UDP to port 443 is refused under Vision unless the configured flow is the variant that permits
  // it.
  if (vision && udp && context.destination.port == 443 && server_.flow != vision::kVisionUdp443Flow) {
    link.established(Error("vless: XTLS rejected UDP/443 traffic"));
    co_return;
  }
  // Under Vision, UDP goes as XUDP inside a mux connection: the server refuses command 2.
  const VlessCommand command = !udp ? VlessCommand::tcp : vision ? VlessCommand::mux : VlessCommand::udp;
  // The request names kVisionFlow even when the UDP/443 variant is configured: that variant only
  // changes the local check above. Encoding comes before dialing, so a bad destination costs no
  // connection.
  auto header = encodeVlessRequest(server_.id, command, context.destination, vision ? vision::kVisionFlow : "");
  if (!header) {
    link.established(Error::wrap("vless", header.error()));
    co_return;
  }
  auto transport = co_await dialer_->dial(*env(), connection.scope());
  if (!transport) {
    link.established(Error::wrap("vless", transport.error()));
    co_return;
  }
  connection.own(*transport);
  if (encryption_) {
    // The deadline works on a child scope, so a timeout ends the handshake step and not the whole
    // connection's scope. It lives only in this block and does not limit the relay.
    auto stepScope = connection.scope()->child();
    Deadline deadline(co_await asio::this_coro::executor, env()->options.handshakeTimeout, stepScope);
    auto secured = co_await encryption::encryptionHandshake(*transport, encryption_, stepScope);
    if (!secured) {
      // When time runs out, the handshake's own error would only show that it was interrupted, so
      // the timeout is reported instead.
      link.established(Error::wrap("vless", deadline.expired() ? Error("vless encryption: handshake timed out") : secured.error()));
      co_return;
    }
    transport = *secured;
    // From here the secured stream stands for the transport, so the connection is given that one
    // too.
    connection.own(*transport);
  }
  // The header is handed over, not sent: it travels with the first write, or with the flush below.
  auto stream = std::make_shared<VlessStream>(*transport, std::move(*header));
  std::shared_ptr<vision::VisionStream> padded;
  if (vision) {
    // Direct copy needs a layer beneath that can step aside: our TLS 1.3 (or REALITY) or
    // VLESS encryption.
    RawAccess* raw = rawAccessOf(**transport);
    // Found on the topmost transport layer, so with VLESS encryption it is the encrypted stream
    // that is asked.
    if (!raw) {
      (*transport)->close();
      link.established(Error("vless: XTLS only supports TLS and REALITY directly for now"));
      co_return;
    }
    padded = std::make_shared<vision::VisionStream>(stream, *raw, server_.id, server_.testseed);
  }
  // Success is reported before the server has answered the request; a later refusal shows up as an
  // error or end in the relay.
  link.established(okStatus());

  // A client that does not speak first still gets its request to the server in time.
  auto ex = co_await asio::this_coro::executor;
  // The detached coroutine can outlive this call, so it holds the timer and streams by shared
  // pointer. After 500 ms it flushes; flushFirst does nothing if a write has already begun the
  // padding.
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(500));
  asio::co_spawn(
      ex,
      [timer, stream, padded]() -> asio::awaitable<void> {
        error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (padded) co_await padded->flushFirst();
        else co_await stream->flushHeader();
      },
      asio::detached);

  if (udp) {
    // Arguments of coroutines are passed as exact types: GCC 12 destroys converted
    // temporaries twice.
    PacketStreamPtr packets;
    if (padded) packets = std::make_shared<vision::XudpPacketStream>(padded, context.destination, vision::newGlobalId());
    else packets = std::make_shared<VlessPacketStream>(stream);
    PacketStreamPtr inbound = link.packets();
    co_await relayPackets(inbound, packets, env()->options.udpIdleTimeout);
  } else {
    StreamPtr inbound = link.stream();
    StreamPtr outbound = padded ? StreamPtr(padded) : StreamPtr(stream);
    co_await relayStreams(inbound, outbound, env()->options.idleTimeout);
  }
  // Cancelling makes the wait end with an error, so the coroutine leaves without flushing.
  // Otherwise it would keep the streams alive for the rest of the 500 ms and then write to a
  // closed one.
  timer->cancel();
  stream->close();
}

}  // namespace quillon::core
