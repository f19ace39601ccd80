/*
 * Times how long a server takes to answer outside the tunnel: the host is checked and turned into
 * addresses, which are tried in turn until one accepts a TCP connection. Resolving and probing
 * come in as functions, bound here to the platform, and share one deadline. A bad target, a failed
 * lookup or no reachable address ends in the same negative answer, not in an error.
 */
#include "latency/direct_latency.h"

#include "latency/address_class.h"

namespace quillon::latency {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

Json notMeasured() { return Json{{"direct", false}}; }

}  // namespace

bool validLatencyTarget(const std::string& host, std::int64_t port) {
  if (host.empty() || host.size() > 253) return false;
  // The length 6 is given because the set holds a NUL, at which a plain C string would end.
  if (host.find_first_of(std::string_view("/\\\0 \r\n", 6)) != std::string::npos) return false;
  return port >= 1 && port <= 65535;
}

asio::awaitable<Json> measureDirectLatency(Clock::time_point deadline, std::string host, std::uint16_t port,
                                           LatencyResolve resolve, LatencyProbe probe) {
  // The clock starts before the lookup, so the result includes the lookup and any failed probes
  // before the successful one: 40 ms of lookup, 100 ms of failure and 30 ms of connecting give
  // 170.
  const auto start = Clock::now();
  std::vector<ip::address> addresses;
  boost::system::error_code literal;
  ip::address address = ip::make_address(host, literal);
  if (!literal) {
    addresses.push_back(address);
  } else {
    auto resolved = co_await resolve(host, deadline);
    if (!resolved) co_return notMeasured();
    addresses = std::move(*resolved);
  }
  if (addresses.size() > kMaxLatencyAddresses) co_return notMeasured();
  for (const auto& a : addresses) {
    if (Clock::now() >= deadline) break;
    if (!isGlobalUnicast(a)) continue;
    Status reached = co_await probe(a, port, deadline);
    if (reached) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      co_return Json{{"direct", true}, {"milliseconds", elapsed.count()}};
    }
  }
  co_return notMeasured();
}

asio::awaitable<Status> latencyTCPProbe(LatencyPlatform& platform, const ip::address& address, std::uint16_t port,
                                        Clock::time_point deadline) {
  auto dialer = latencyDialer(platform.interfaces, address);
  if (!dialer) co_return dialer.error();
  auto connected = co_await dialer->connectTcp(ip::tcp::endpoint(address, port), deadline);
  if (!connected.socket) co_return Error("connect: " + connected.error.message());
  boost::system::error_code ignored;
  connected.socket->close(ignored);
  co_return okStatus();
}

asio::awaitable<Json> directLatency(LatencyPlatform& platform, std::string host, std::int64_t port) {
  if (!validLatencyTarget(host, port)) co_return notMeasured();
  const auto deadline = Clock::now() + kLatencyLimit;
  LatencyResolve resolve = [&platform](const std::string& name, Clock::time_point until) {
    return latencyResolve(platform, name, until);
  };
  LatencyProbe probe = [&platform](const ip::address& a, std::uint16_t p, Clock::time_point until) {
    return latencyTCPProbe(platform, a, p, until);
  };
  // The cast keeps the value because the port was checked above; unchecked, 65537 would become 1.
  Json result = co_await measureDirectLatency(deadline, std::move(host), static_cast<std::uint16_t>(port),
                                              std::move(resolve), std::move(probe));
  co_return result;
}

asio::awaitable<Json> directLatency(std::string host, std::int64_t port) {
  LatencyPlatform platform = systemLatencyPlatform();
  // Awaited here so that platform, a local of this coroutine, outlives the measurement that refers
  // to it.
  Json result = co_await directLatency(platform, std::move(host), port);
  co_return result;
}

}  // namespace quillon::latency
