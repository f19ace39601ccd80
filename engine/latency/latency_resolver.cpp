/*
 * Turns a host name into addresses by speaking DNS itself. latencyResolve runs ask twice at once,
 * for A and for AAAA records, and joins the two lists. Each ask gathers the servers of the
 * physical interfaces with a dialer for each, queries over UDP, and goes on to askOverTcp when the
 * answer is marked truncated. A query that fails comes back as an empty list. One absolute
 * deadline is handed down the chain, so resends and the TCP round share the same time budget.
 */
#include "latency/latency_resolver.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <random>

#include "control/dns_message.h"
#include "latency/interface_table_linux.h"

namespace quillon::latency {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;
using control::DnsMessage;

namespace {

constexpr auto kResend = std::chrono::milliseconds(1000);
constexpr std::size_t kUdpAnswerSize = 4096;

struct Dialers {
  std::vector<std::pair<ip::address, LatencyDialer>> servers;
};

// Every DNS connection goes to a server of the physical interface through a dialer bound to it.
Dialers latencyDNSDialers(LatencyPlatform& platform) {
  Dialers out;
  for (const auto& server : latencyDNSServers(platform)) {
    auto dialer = latencyDialer(platform.interfaces, server);
    if (dialer) out.servers.emplace_back(server, std::move(*dialer));
  }
  return out;
}

std::uint16_t freshId() {
  static thread_local std::mt19937 random{std::random_device{}()};
  return static_cast<std::uint16_t>(random());
}

// The id has only 16 bits, so the echoed question has to be equal too. The query passed in must
// hold at least one question, as its first one is read.
bool answers(const DnsMessage& answer, const DnsMessage& query) {
  return answer.id == query.id && answer.isResponse() && answer.questions.size() == 1 &&
         answer.questions[0] == query.questions[0];
}

std::vector<ip::address> addressesOf(const DnsMessage& answer) {
  std::vector<ip::address> out;
  if (answer.responseCode() != 0) return out;
  for (const auto& r : answer.answers) {
    // The size test keeps the copy inside the fixed 4- or 16-byte array. CNAME and other record
    // types are passed over, so addresses that follow an alias in the same answer are still found.
    if (r.type == control::kTypeA && r.data.size() == 4) {
      ip::address_v4::bytes_type b;
      std::copy(r.data.begin(), r.data.end(), b.begin());
      out.push_back(ip::address_v4(b));
    } else if (r.type == control::kTypeAAAA && r.data.size() == 16) {
      ip::address_v6::bytes_type b;
      std::copy(r.data.begin(), r.data.end(), b.begin());
      out.push_back(ip::address_v6(b));
    }
  }
  return out;
}

// A truncated answer over UDP is asked again over TCP.
asio::awaitable<std::optional<DnsMessage>> askOverTcp(const LatencyDialer& dialer, const ip::address& server,
                                                      const std::vector<std::uint8_t>& query, const DnsMessage& q,
                                                      Clock::time_point deadline) {
  auto connected = co_await dialer.connectTcp(ip::tcp::endpoint(server, kDnsPort), deadline);
  if (!connected.socket) co_return std::nullopt;
  auto& socket = *connected.socket;
  // DNS over TCP puts a two-byte length, high byte first, before the message: a 300-byte query
  // starts with 1 and 44, since 1 * 256 + 44 = 300.
  std::vector<std::uint8_t> framed(query.size() + 2);
  framed[0] = static_cast<std::uint8_t>(query.size() >> 8);
  framed[1] = static_cast<std::uint8_t>(query.size());
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto exchange = [&]() -> asio::awaitable<std::optional<DnsMessage>> {
    auto [we, wn] = co_await asio::async_write(socket, asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
    if (we) co_return std::nullopt;
    std::array<std::uint8_t, 2> length{};
    auto [le, ln] = co_await asio::async_read(socket, asio::buffer(length), asio::as_tuple(asio::use_awaitable));
    if (le) co_return std::nullopt;
    std::vector<std::uint8_t> wire((std::size_t{length[0]} << 8) | length[1]);
    auto [re, rn] = co_await asio::async_read(socket, asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
    if (re) co_return std::nullopt;
    auto answer = control::decodeDnsMessage(wire);
    if (!answer || !answers(*answer, q)) co_return std::nullopt;
    co_return std::move(*answer);
  };
  // The exchange and the timer race; the loser is cancelled and awaited before this line ends, so
  // the references the lambda captured stay valid. A failed exchange also ends the race and yields
  // nullopt at once.
  auto result = co_await (exchange() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(result));
}

// One question to the first server a socket can be made for; the query is sent again every
// second until an answer that belongs to it comes or the deadline passes.
asio::awaitable<std::vector<ip::address>> ask(LatencyPlatform& platform, std::string host, std::uint16_t type,
                                              Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto query = control::encodeDnsQuery(freshId(), host, type);
  if (!query) co_return std::vector<ip::address>{};
  // Reading our own query back gives its id and question in the decoder's form, the form that
  // received answers are compared in.
  auto q = control::decodeDnsMessage(*query);
  if (!q) co_return std::vector<ip::address>{};
  Dialers dialers = latencyDNSDialers(platform);
  for (auto& [server, dialer] : dialers.servers) {
    auto socket = dialer.connectUdp(executor, ip::udp::endpoint(server, kDnsPort));
    if (!socket) continue;
    asio::steady_timer timer(executor);
    std::vector<std::uint8_t> buffer(kUdpAnswerSize);
    bool serverFailed = false;
    // The next server gets its turn only after a send or receive error here; one that stays silent
    // is asked again until the deadline.
    while (!serverFailed && Clock::now() < deadline) {
      auto [se, sn] = co_await socket->async_send(asio::buffer(*query), asio::as_tuple(asio::use_awaitable));
      if (se) break;
      // With 2.5 s left, sends go out at 0, 1 and 2 s, and the last wait is cut to 0.5 s.
      timer.expires_at(std::min(deadline, Clock::now() + kResend));
      // The expiry is set once per send, so unrelated datagrams are skipped without putting off
      // the next resend.
      while (true) {
        auto got = co_await (socket->async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (got.index() == 1) break;  // time to send again
        auto [re, n] = std::get<0>(got);
        if (re) {
          // A closed port answers with ICMP: this server is of no use.
          serverFailed = true;
          break;
        }
        auto answer = control::decodeDnsMessage(std::span(buffer.data(), n));
        if (!answer || !answers(*answer, *q)) continue;  // someone else's datagram
        if (answer->flags & 0x0200) {
          // The same encoded query is reused, so its id and question still fit the check in
          // askOverTcp. If TCP gives nothing, the partial UDP records are dropped and no further
          // server is tried.
          auto full = co_await askOverTcp(dialer, server, *query, *q, deadline);
          co_return full ? addressesOf(*full) : std::vector<ip::address>{};
        }
        // The first matching answer is final, even when it carries an error code or no addresses.
        co_return addressesOf(*answer);
      }
    }
    if (Clock::now() >= deadline) break;
  }
  co_return std::vector<ip::address>{};
}

}  // namespace

LatencyPlatform systemLatencyPlatform() { return LatencyPlatform{systemInterfaceTable(), systemDnsServers()}; }

std::vector<ip::address> latencyDNSServers(LatencyPlatform& platform) {
  std::vector<ip::address> out;
  std::vector<std::string> seen;
  // The family picks the interface, not the kind of server address: an IPv6 server listed for the
  // IPv4 interface is kept. A family without a physical interface adds nothing.
  for (Family family : {Family::v4, Family::v6}) {
    auto iface = latencyInterface(platform.interfaces, family);
    if (!iface) continue;
    for (const auto& server : platform.dnsServers.servers(*iface)) {
      if (server.is_loopback() || server.is_unspecified()) continue;
      std::string text = server.to_string();
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
      out.push_back(server);
    }
  }
  return out;
}

asio::awaitable<Result<std::vector<ip::address>>> latencyResolve(LatencyPlatform& platform, std::string host,
                                                                 Clock::time_point deadline) {
  // ask reports a failed query as an empty list rather than by throwing, so one record type
  // without an answer does not cancel the other; the wait lasts until both are done.
  auto both = co_await (ask(platform, host, control::kTypeA, deadline) &&
                        ask(platform, host, control::kTypeAAAA, deadline));
  std::vector<ip::address> out = std::move(std::get<0>(both));
  auto& v6 = std::get<1>(both);
  out.insert(out.end(), v6.begin(), v6.end());
  if (out.empty()) co_return Error("resolve host: no address");
  co_return out;
}

}  // namespace quillon::latency
