/*
 * Finds the service host's addresses by posting DNS messages over HTTPS, in three layers.
 * controlAddresses consults the cache, resolveControlAddresses tries the resolver URLs in order,
 * and queryControlResolver sends the A and AAAA queries to a single URL. The cache belongs to the
 * ControlHost and is read and written here under its engine lock, which is not held while the
 * network is in use. A failed query is just an empty address list at the lowest layer; it becomes
 * an error once the last URL has yielded nothing.
 */
#include "control/control_resolver.h"

#include <algorithm>
#include <charconv>
#include <random>

#include "control/dns_message.h"

namespace quillon::control {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

struct Url {
  std::string host;
  unsigned short port = 443;
  std::string path;
};

// Resolver URLs are build settings of the form "https://host[:port]/path".
std::optional<Url> parseHttpsUrl(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  // With a start position of 0, rfind tests the prefix alone and does not search the rest of the
  // string.
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  Url out;
  out.path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string authority = rest.substr(0, slash);
  std::size_t colon = authority.rfind(':');
  // A port is read only when the authority holds exactly one colon and no bracket: "host:8443"
  // splits into "host" and 8443, while a bare IPv6 literal has several colons and is kept whole
  // with port 443.
  if (colon != std::string::npos && authority.find(']') == std::string::npos && authority.find(':') == colon) {
    std::string digits = authority.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole text after the colon must be a number, so "", "443x" and "0" are refused. Parsing
    // into a wider type lets 65536 be caught here; narrowed to 16 bits first, it would pass as 0.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
    out.port = static_cast<unsigned short>(port);
    authority.resize(colon);
  }
  // httpsExchange recognises an address with make_address, which does not accept the brackets of
  // an IPv6 literal.
  if (authority.size() > 2 && authority.front() == '[' && authority.back() == ']')
    authority = authority.substr(1, authority.size() - 2);
  out.host = authority;
  if (out.host.empty()) return std::nullopt;
  return out;
}

// The generator is seeded once per thread, so coroutines on different threads draw IDs without a
// lock; the cast keeps the low 16 bits.
std::uint16_t freshId() {
  static thread_local std::mt19937 random{std::random_device{}()};
  return static_cast<std::uint16_t>(random());
}

}  // namespace

asio::awaitable<ControlAnswers> queryControlResolver(const ControlContext& context, const ResolverClient& client,
                                                     const std::string& url, const std::string& serviceHost) {
  ControlAnswers out;
  auto target = parseHttpsUrl(url);
  if (!target) co_return out;
  for (std::uint16_t type : {kTypeA, kTypeAAAA}) {
    auto query = encodeDnsQuery(freshId(), serviceHost, type);
    // The query is needed again below, where the reply is read against it, so it outlives the
    // exchange.
    if (!query) continue;
    ControlHttpRequest request;
    request.method = "POST";
    request.host = target->host;
    request.port = target->port;
    request.target = target->path;
    request.headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
    request.body.assign(query->begin(), query->end());
    request.responseBodyLimit = kResolverBodyLimit;
    ControlTransport transport = client.transport();
    ProgressObserver observer(ControlTrace::controlTraceContext("dns"));
    ExchangeOutcome outcome = co_await client.exchange(context, request, transport, observer);
    // Gives up on this query type alone: if A fails and AAAA succeeds, the IPv6 addresses are
    // still returned.
    if (!outcome.response || outcome.response->status != 200 || outcome.response->bodyFailed) continue;
    const std::string& body = outcome.response->body;
    auto answers = controlAnswers(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), *query, serviceHost);
    if (!answers) continue;
    out.addresses.insert(out.addresses.end(), answers->addresses.begin(), answers->addresses.end());
    // The merged list has one lifetime, so the shortest wins: starting from 300 s, answers with
    // 120 s and 60 s leave 60 s.
    out.ttl = std::min(out.ttl, answers->ttl);
  }
  co_return out;
}

asio::awaitable<Result<ControlAnswers>> resolveControlAddresses(const ControlContext& context,
                                                                const ResolverClient& client,
                                                                const std::vector<std::string>& urls,
                                                                std::chrono::milliseconds perResolver,
                                                                const std::string& serviceHost) {
  for (const auto& url : urls) {
    // Derived from the caller's context anew for each URL, so a slow resolver does not use up the
    // limit of the next one. The A and AAAA queries to one URL share it.
    ControlContext limited = context.narrowed(perResolver);
    ControlAnswers answers = co_await queryControlResolver(limited, client, url, serviceHost);
    if (!answers.addresses.empty()) co_return answers;
  }
  co_return Error("control DNS unavailable");
}

asio::awaitable<Result<std::vector<ip::address>>> controlAddresses(const ControlContext& context, ControlHost& host,
                                                                   const ResolverClient& client,
                                                                   const std::vector<std::string>& urls,
                                                                   const std::string& serviceHost) {
  {
    // The block ends the lock before the network is used, so other users of the engine record do
    // not wait for a resolver. Two callers that miss at the same time therefore both resolve, and
    // the later one to finish overwrites the entry.
    auto lock = co_await host.engineLock().lock();
    const ControlAddressCache& cache = host.addressCacheLocked();
    // An empty list counts as a miss whatever its expiry. The hit is copied into the result while
    // the lock is still held.
    if (!cache.controlIPs.empty() && Clock::now() < cache.controlDNSExpires) co_return cache.controlIPs;
  }
  auto resolved = co_await resolveControlAddresses(context, client, urls, kResolverLimit, serviceHost);
  // A failed resolution leaves the cache as it was, and expired addresses are not served in its
  // place.
  if (!resolved) co_return resolved.error();
  {
    auto lock = co_await host.engineLock().lock();
    ControlAddressCache& cache = host.addressCacheLocked();
    // Copied here, because the same list is moved out to the caller below.
    cache.controlIPs = resolved->addresses;
    // The lifetime counts from the moment of storing. With a TTL of 0 the next call already finds
    // the entry expired and resolves again.
    cache.controlDNSExpires = Clock::now() + resolved->ttl;
  }
  co_return std::move(resolved->addresses);
}

}  // namespace quillon::control
