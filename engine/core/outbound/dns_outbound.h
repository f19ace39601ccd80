#pragma once
// The "dns" outbound: answers the DNS queries routed to it (UDP datagrams or DNS over TCP)
// with the core's resolver. It asks the configured DNS-over-HTTPS servers in order, through
// the routing (so through the tunnel), caches A and AAAA answers for their TTL and passes
// other query types on uncached. A query nobody answers gets SERVFAIL.

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "core/dns/dns_message.h"
#include "core/outbound/outbound_base.h"
#include "core/security/tls.h"

namespace quillon::core {

class Instance;

struct DohServer {
  std::string host;  // IP literal or name; also the TLS name and the Host header
  std::uint16_t port = 443;
  std::string path;
  std::shared_ptr<TlsClient> tls;
};

// "https://host[:port]/path".
Result<DohServer> parseDohUrl(const std::string& url);

class DnsOutbound final : public OutboundBase {
 public:
  DnsOutbound(std::string tag, OutboundEnvPtr env, std::weak_ptr<Instance> instance, std::vector<DohServer> servers)
      : OutboundBase(std::move(tag), std::move(env)), instance_(std::move(instance)), servers_(std::move(servers)) {}

  // The answer to one query message (never fails: SERVFAIL stands in).
  boost::asio::awaitable<std::vector<unsigned char>> answer(std::vector<unsigned char> query);

 protected:
  boost::asio::awaitable<void> serve(const Context& context, const Link& link, Connection& connection) override;

 private:
  using Key = std::tuple<std::string, std::uint16_t, std::uint16_t>;
  struct Cached {
    std::vector<unsigned char> message;
    std::vector<std::size_t> ttlOffsets;
    std::chrono::steady_clock::time_point stored, expires;
  };

  boost::asio::awaitable<Result<std::vector<unsigned char>>> ask(const DohServer& server, std::vector<unsigned char> query);

  std::weak_ptr<Instance> instance_;
  std::vector<DohServer> servers_;
  std::mutex mu_;
  std::map<Key, Cached> cache_;
};

Result<HandlerPtr> makeDnsOutbound(std::string tag, Instance& instance);

}  // namespace quillon::core
