#pragma once
// How the control route connects: TCP over the physical interface to a pinned address, with
// one more try after a connect that timed out; and the plain transport of the direct attempt.

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>

#include "control/control_http.h"
#include "latency/latency_dialer.h"
#include "latency/physical_interface.h"

namespace quillon::control {

inline constexpr std::chrono::milliseconds kControlConnectLimit{6000};
inline constexpr std::chrono::milliseconds kPinnedHandshakeLimit{6000};
inline constexpr std::chrono::milliseconds kPlainHandshakeLimit{10000};
inline constexpr std::chrono::milliseconds kResolverHandshakeLimit{10000};

using TcpConnectStep = std::function<boost::asio::awaitable<latency::TcpConnect>(boost::asio::ip::tcp::endpoint,
                                                                                 Clock::time_point deadline)>;

// The connects one pinned address may still get, shared by every exchange with it: a second
// exchange after a dial that timed out twice does not wait out the limit twice more, which
// leaves the next address its time.
struct ConnectBudget {
  int left = 2;
  TransportFailure last = TransportFailure::ofText("no connect attempted");
};

// At most two connects (fewer when `budget` runs out); the second only after a first one that
// timed out while the context is still alive.
boost::asio::awaitable<DialOutcome> retryControlTCP(const ControlContext& context, const TcpConnectStep& connect,
                                                    boost::asio::ip::tcp::endpoint to, ExchangeObserver& observer,
                                                    ConnectBudget* budget = nullptr);

// `host` must be an IP literal; the connection leaves through the physical interface of its
// family with a 6 s connect limit.
boost::asio::awaitable<DialOutcome> interfaceControlDial(latency::InterfaceTable& interfaces,
                                                         const ControlContext& context, const std::string& host,
                                                         unsigned short port, ExchangeObserver& observer,
                                                         ConnectBudget* budget = nullptr);

// The pinned route to one address: only `serviceHost`:443 may be asked for ("invalid control
// host" otherwise); it is dialled at the pinned address within the address's connect budget.
ControlTransport controlTransportFor(latency::InterfaceTable& interfaces, std::string serviceHost,
                                     boost::asio::ip::address address, std::shared_ptr<ConnectBudget> budget);

// The DNS-over-HTTPS resolvers' transport: their URLs hold IP literals, dialled over the
// physical interface.
ControlTransport resolverTransport(latency::InterfaceTable& interfaces);

// The direct attempt's transport: system resolver, no interface binding, 10 s TLS handshake.
ControlTransport plainTransport();

}  // namespace quillon::control
