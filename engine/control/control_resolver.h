#pragma once
// The service host's addresses for the pinned route: DNS-over-HTTPS to fixed resolvers given
// by IP address (A, then AAAA), kept in the engine record for their TTL (at most 300 s).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/control_answers.h"
#include "control/control_context.h"
#include "control/control_host.h"
#include "control/control_round_trip.h"

namespace quillon::control {

inline constexpr std::chrono::seconds kResolverLimit{6};
inline constexpr std::size_t kResolverBodyLimit = 65536;

// What a resolver query goes through; tests replace the exchange.
struct ResolverClient {
  ControlTransportFactory transport;
  Exchange exchange = httpsExchange;
};

// Both query types against one resolver URL ("https://IP/path"); queries that fail or answer
// nothing usable are skipped. The TTL is the smallest seen, 300 s when nothing was valid.
boost::asio::awaitable<ControlAnswers> queryControlResolver(const ControlContext& context, const ResolverClient& client,
                                                            const std::string& url, const std::string& serviceHost);

// The first resolver with at least one address wins; none: "control DNS unavailable".
boost::asio::awaitable<Result<ControlAnswers>> resolveControlAddresses(const ControlContext& context,
                                                                       const ResolverClient& client,
                                                                       const std::vector<std::string>& urls,
                                                                       std::chrono::milliseconds perResolver,
                                                                       const std::string& serviceHost);

// The cached addresses while they are valid, else a fresh resolution stored in the cache.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> controlAddresses(
    const ControlContext& context, ControlHost& host, const ResolverClient& client,
    const std::vector<std::string>& urls, const std::string& serviceHost);

}  // namespace quillon::control
