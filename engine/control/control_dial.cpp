/*
 * Makes the TCP connections for control exchanges and packs each way of dialling into a
 * ControlTransport. The plain transport resolves a name through the system and tries the results
 * in turn; the other two dial an IP literal through interfaceControlDial, which hands the connect
 * step to retryControlTCP. Failures come back as a DialOutcome without a socket, and the context's
 * deadline is passed down to each lookup and connect. Transports for one pinned address can share
 * a ConnectBudget, so connects used by one exchange are gone for the next.
 */
#include "control/control_dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "latency/deadline_error.h"
#include "net/socket_mark.h"

namespace quillon::control {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

DialOutcome failed(TransportFailure failure) {
  DialOutcome out;
  out.failure = std::move(failure);
  return out;
}

TransportFailure contextEnded() { return TransportFailure::ofCode("dial", latency::deadlineExceeded()); }

struct Lookup {
  boost::system::error_code error;
  ip::tcp::resolver::results_type results;
};

// The system resolver cannot be interrupted once it runs, so we stop waiting for it at the
// deadline instead; the late answer lands in state nobody reads any more.
asio::awaitable<Lookup> lookupWithin(const std::string& host, unsigned short port, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  struct State {
    explicit State(asio::any_io_executor e) : timer(std::move(e)) {}
    asio::steady_timer timer;
    std::optional<Lookup> lookup;
  };
  auto state = std::make_shared<State>(executor);
  auto resolver = std::make_shared<ip::tcp::resolver>(executor);
  state->timer.expires_at(deadline);
  // The handler owns a share of both objects, because it may run after this coroutine has returned
  // at the deadline. Cancelling the timer is what wakes the wait below early.
  resolver->async_resolve(host, std::to_string(port),
                          [state, resolver](boost::system::error_code ec, ip::tcp::resolver::results_type results) {
                            state->lookup = Lookup{ec, std::move(results)};
                            state->timer.cancel();
                          });
  co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The stored lookup decides, not the timer's own result, so an answer that arrives before this
  // line runs is used even if the timer has expired.
  if (!state->lookup) co_return Lookup{latency::deadlineExceeded(), {}};
  co_return *state->lookup;
}

asio::awaitable<DialOutcome> systemDial(const ControlContext& context, const std::string& host, unsigned short port,
                                        ExchangeObserver& observer) {
  if (context.ended()) co_return failed(contextEnded());
  observer.dnsStart();
  Lookup lookup = co_await lookupWithin(host, port, context.deadline);
  observer.dnsDone(static_cast<bool>(lookup.error) || lookup.results.empty());
  if (lookup.error) co_return failed(TransportFailure::ofCode("lookup " + host, lookup.error));
  if (lookup.results.empty()) co_return failed(TransportFailure::ofCode("lookup " + host, asio::error::host_not_found));
  auto executor = co_await asio::this_coro::executor;
  TransportFailure last = contextEnded();
  // Addresses are tried one after another in the resolver's order under the same deadline, so a
  // slow first one leaves less time for the rest. If all fail in time, the last failure is the one
  // reported.
  for (const auto& entry : lookup.results) {
    if (context.ended()) co_return failed(contextEnded());
    observer.tcpStart();
    ip::tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(entry.endpoint().protocol(), ec);
    // Marked before connecting, since the connect already sends packets. If marking fails, the
    // error skips the connect and the loop goes on to the next address.
    if (!ec && !net::markEngineSocket(socket.native_handle())) ec = asio::error::access_denied;
    if (!ec) ec = co_await latency::connectWithin(socket, entry.endpoint(), context.deadline);
    observer.tcpDone(static_cast<bool>(ec));
    if (!ec) {
      DialOutcome out;
      out.socket.emplace(std::move(socket));
      co_return out;
    }
    last = TransportFailure::ofCode("dial", ec);
  }
  co_return failed(std::move(last));
}

}  // namespace

asio::awaitable<DialOutcome> retryControlTCP(const ControlContext& context, const TcpConnectStep& connect,
                                             ip::tcp::endpoint to, ExchangeObserver& observer, ConnectBudget* budget) {
  TransportFailure last = contextEnded();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (context.ended()) co_return failed(contextEnded());
    if (budget) {
      // With 2 left, a first exchange that times out twice brings the budget to 0; the next
      // exchange then fails here at attempt 0 with the stored failure, without connecting. With 1
      // left, the second attempt ends here with the failure of the first.
      if (budget->left <= 0) co_return failed(attempt == 0 ? budget->last : last);
      --budget->left;
    }
    observer.tcpStart();
    latency::TcpConnect connected = co_await connect(to, context.deadline);
    observer.tcpDone(!connected.socket);
    if (connected.socket) {
      DialOutcome out;
      out.socket = std::move(connected.socket);
      co_return out;
    }
    last = TransportFailure::ofCode("dial", connected.error);
    if (budget) budget->last = last;
    // Only a timeout earns the second attempt; a refused connect, for example, ends the loop after
    // one.
    if (context.ended() || !isTimeout(connected.error)) break;
  }
  co_return failed(std::move(last));
}

asio::awaitable<DialOutcome> interfaceControlDial(latency::InterfaceTable& interfaces, const ControlContext& context,
                                                  const std::string& host, unsigned short port,
                                                  ExchangeObserver& observer, ConnectBudget* budget) {
  // A name is refused, not resolved, so this path makes no system lookup and reports no DNS events
  // to the observer.
  boost::system::error_code notLiteral;
  ip::address address = ip::make_address(host, notLiteral);
  if (notLiteral) co_return failed(TransportFailure::ofText("control address must be pinned"));
  auto dialer = latency::latencyDialer(interfaces, address);
  if (!dialer) co_return failed(TransportFailure::ofText(dialer.error().text()));
  dialer->setConnectLimit(kControlConnectLimit);
  latency::LatencyDialer bound = std::move(*dialer);
  // Captures bound by reference, which holds because retryControlTCP is awaited to its end while
  // bound is still in scope.
  TcpConnectStep connect = [&bound](ip::tcp::endpoint to, Clock::time_point deadline) {
    return bound.connectTcp(to, deadline);
  };
  DialOutcome out = co_await retryControlTCP(context, connect, ip::tcp::endpoint(address, port), observer, budget);
  co_return out;
}

ControlTransport controlTransportFor(latency::InterfaceTable& interfaces, std::string serviceHost, ip::address address,
                                     std::shared_ptr<ConnectBudget> budget) {
  ControlTransport transport;
  transport.tlsHandshakeLimit = kPinnedHandshakeLimit;
  transport.pinned = address;
  // The lambda is a coroutine whose captures live in the closure, so the transport must outlive
  // the awaitable its dial returns. The interface table is held by reference and must outlive the
  // transport.
  transport.dial = [&interfaces, serviceHost = std::move(serviceHost), address, budget = std::move(budget)](
                       const ControlContext& context, const std::string& host, unsigned short port,
                       ExchangeObserver& observer) -> asio::awaitable<DialOutcome> {
    // pinControlTransport: the pinned address stands for the service host only.
    if (host != serviceHost || port != 443) co_return failed(TransportFailure::ofText("invalid control host"));
    DialOutcome out =
        co_await interfaceControlDial(interfaces, context, address.to_string(), 443, observer, budget.get());
    co_return out;
  };
  return transport;
}

ControlTransport resolverTransport(latency::InterfaceTable& interfaces) {
  ControlTransport transport;
  transport.tlsHandshakeLimit = kResolverHandshakeLimit;
  transport.dial = [&interfaces](const ControlContext& context, const std::string& host, unsigned short port,
                                 ExchangeObserver& observer) {
    return interfaceControlDial(interfaces, context, host, port, observer);
  };
  return transport;
}

ControlTransport plainTransport() {
  ControlTransport transport;
  transport.tlsHandshakeLimit = kPlainHandshakeLimit;
  transport.dial = systemDial;
  return transport;
}

}  // namespace quillon::control
