/*
 * Turns DNS messages from a packet flow or a length-framed stream into DNS-over-HTTPS requests.
 * serve() reads each query and hands it to answer(), which looks in the cache and then calls ask()
 * for one server after another until a reply is usable. Queries of one flow are handled strictly
 * one at a time, but flows share the cache, so mu_ guards it and is never held across a co_await.
 * The server list is fixed at construction and read without a lock.
 */
#include "core/outbound/dns_outbound.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "core/dial.h"
#include "core/instance.h"
#include "core/transport/http_head.h"

// GCC 12 reports the coroutine frame's own sized delete as mismatched here (a false alarm).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillon::core {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::size_t kMaxDnsMessage = 65535;
constexpr std::size_t kCacheEntries = 4096;
constexpr auto kAnsweredLinger = std::chrono::seconds(1);
}

// Splits the URL by hand into host, port and path. An IPv6 literal needs brackets, because an
// unbracketed authority is cut at its first colon and the rest must parse as a port. With
// "[h]:853" the bracket closes at index 2, so the host is "h", index 3 must be a colon and the
// port text starts at index 4.
Result<DohServer> parseDohUrl(const std::string& url) {
  static constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return Error("dns server \"" + url + "\" must be a DNS-over-HTTPS URL");
  std::string_view rest = std::string_view(url).substr(scheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  DohServer s;
  // With no slash, substr(0, npos) above has taken the whole rest as authority, and the path falls
  // back to the usual DoH one.
  s.path = slash == std::string_view::npos ? "/dns-query" : std::string(rest.substr(slash));
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("dns server \"" + url + "\" has a malformed host");
    s.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Error("dns server \"" + url + "\" has a malformed host");
      port = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.find(':');
    s.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (s.host.empty()) return Error("dns server \"" + url + "\" has no host");
  if (!port.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars stops at the first non-digit without an error, so the end pointer is compared
    // too: "443x" is refused, as are 0 and 65536.
    if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535)
      return Error("dns server \"" + url + "\" has a bad port");
    s.port = static_cast<std::uint16_t>(v);
  }
  // Only HTTP/1.1 is offered because ask() writes and reads that protocol itself. The client is
  // made once here and reused for every query to this server.
  auto tls = TlsClient::create(s.host, {"http/1.1"});
  if (!tls) return tls.error();
  s.tls = *tls;
  return s;
}

// One bad URL fails the whole outbound. The instance is passed as a weak pointer, so the outbound
// does not keep it alive.
Result<HandlerPtr> makeDnsOutbound(std::string tag, Instance& instance) {
  std::vector<DohServer> servers;
  for (const auto& url : instance.config().dnsServers) {
    auto s = parseDohUrl(url);
    if (!s) return s.error();
    servers.push_back(std::move(*s));
  }
  return HandlerPtr(std::make_shared<DnsOutbound>(std::move(tag), instance.env(), instance.weak_from_this(), std::move(servers)));
}

// Sends one query over a new connection that is not reused. The locked instance pointer stays in
// the coroutine frame, which keeps the instance alive until the exchange ends. Each failure comes
// back as an error, so answer() can move on to the next server.
asio::awaitable<Result<std::vector<unsigned char>>> DnsOutbound::ask(const DohServer& server, std::vector<unsigned char> query) {
  auto instance = instance_.lock();
  if (!instance) co_return Error("dns: instance closed");
  Destination destination{Network::tcp, server.host, server.port};
  std::string inbound;
  auto raw = co_await routedDial(instance, destination, inbound);
  if (!raw) co_return Error::wrap("dns: connect " + server.host, raw.error());
  StreamPtr rawStream = *raw;
  auto scope = instance->connectionScope();
  auto secured = co_await server.tls->handshakeOver(rawStream, scope);
  if (!secured) {
    rawStream->close();
    co_return Error::wrap("dns: " + server.host, secured.error());
  }
  StreamPtr s = *secured;
  // A colon can only come from a bracketed IPv6 literal, and the Host header needs those brackets
  // back.
  std::string host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
  // No "Connection: close": the answer is read to its declared length and the connection closed
  // here, so its end never races the server's close of a connection it ends at once.
  std::string head = "POST " + server.path + " HTTP/1.1\r\nHost: " + host +
                     "\r\nContent-Type: application/dns-message\r\nAccept: application/dns-message\r\nContent-Length: " +
                     std::to_string(query.size()) + "\r\n\r\n";
  std::vector<unsigned char> request(head.begin(), head.end());
  request.insert(request.end(), query.begin(), query.end());
  auto w = co_await writeAll(*s, asio::buffer(request));
  if (w.ec) {
    s->close();
    co_return Error("dns: send query: " + w.ec.message());
  }
  auto response = co_await readResponseHead(*s);
  if (!response) {
    s->close();
    co_return Error::wrap("dns", response.error());
  }
  if (response->status != 200) {
    s->close();
    co_return Error("dns: server answered HTTP " + std::to_string(response->status));
  }
  // Without a Content-Length this maximum stays in place as the read limit.
  std::size_t length = kMaxDnsMessage;
  bool known = false;
  if (auto cl = response->header("Content-Length"); !cl.empty()) {
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
    if (ec != std::errc() || length > kMaxDnsMessage) {
      s->close();
      co_return Error("dns: answer has a bad length");
    }
    known = true;
  }
  // Bytes that were read along with the head already belong to the body.
  std::vector<unsigned char> body = std::move(response->leftover);
  unsigned char chunk[4096];
  error_code end;
  while (body.size() < length) {
    auto r = co_await s->readSome(asio::buffer(chunk));
    // Append before looking at the error, since a read may deliver its last bytes together with
    // it.
    body.insert(body.end(), chunk, chunk + r.bytes);
    if (r.ec) {
      end = r.ec;
      break;
    }
  }
  s->close();
  // Without a length only a clean end (close_notify) ends the answer.
  const bool cut = known ? body.size() < length : end != asio::error::eof;
  // With a declared length of 100, 60 received bytes are an error, while 120 are trimmed to 100
  // below. Without a length, a body that reaches 65535 bytes stops the loop before any end of
  // stream is seen and is refused as well.
  if (cut || body.size() > kMaxDnsMessage) co_return Error("dns: answer is truncated");
  body.resize(std::min(body.size(), length));
  co_return body;
}

// Cached replies keep the id of whoever asked first, so the current id is written in on every hit.
// Two flows that miss on the same key at once both ask upstream, and the later reply replaces the
// earlier entry.
asio::awaitable<std::vector<unsigned char>> DnsOutbound::answer(std::vector<unsigned char> query) {
  auto question = parseDnsQuery(query);
  if (!question) co_return std::vector<unsigned char>{};  // not a query: no answer at all
  const bool cacheable = (question->type == kDnsTypeA || question->type == kDnsTypeAAAA) && question->klass == 1;
  Key key{question->name, question->type, question->klass};
  if (cacheable) {
    std::lock_guard hold(mu_);
    auto it = cache_.find(key);
    auto now = Clock::now();
    if (it != cache_.end() && it->second.expires > now) {
      auto out = it->second.message;
      // Ageing works on the copy, so the stored message keeps its original TTLs. Whole seconds are
      // counted: a hit 25.9 seconds after storing ages the TTLs by 25.
      ageDnsTtls(out, it->second.ttlOffsets,
                 static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored).count()));
      setDnsId(out, question->id);
      co_return out;
    }
    // An entry still found here has expired.
    if (it != cache_.end()) cache_.erase(it);
  }
  // DNS-over-HTTPS asks with id 0 (cache friendly); the client's id is put back.
  std::vector<unsigned char> asked = query;
  setDnsId(asked, 0);
  for (const auto& server : servers_) {
    auto reply = co_await ask(server, asked);
    if (!reply) continue;
    auto info = inspectDnsResponse(*reply, *question);
    if (!info) continue;
    if (info->rcode == 2) continue;  // SERVFAIL: the next server may do better
    setDnsId(*reply, question->id);
    // Other codes, such as NXDOMAIN (3), are passed to the client but not stored, and neither is a
    // reply whose smallest TTL is 0.
    if (cacheable && info->rcode == 0 && info->minTtl > 0) {
      std::lock_guard hold(mu_);
      // At 4096 entries the whole map is dropped instead of picking victims. Until then an expired
      // entry leaves only when its own key is looked up again.
      if (cache_.size() >= kCacheEntries) cache_.clear();
      auto now = Clock::now();
      cache_[key] = Cached{*reply, info->ttlOffsets, now, now + std::chrono::seconds(info->minTtl)};
    }
    co_return *reply;
  }
  co_return dnsServerFailure(query, *question);
}

asio::awaitable<void> DnsOutbound::serve(const Context& context, const Link& link, Connection& connection) {
  // There is no single upstream to wait for, so success is reported before the first query is
  // read.
  link.established(okStatus());
  std::vector<unsigned char> buf(kMaxDnsMessage);
  if (auto packets = link.packets()) {
    // Every program asks from a fresh socket, so a flow that has its answer is over: it goes
    // soon after, unless another query follows (a resolver asks A and AAAA from one socket).
    auto linger = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    // Cancels the timer on every way out of the loop, so no pending wait closes the packets after
    // serve() has returned.
    struct StopLinger {
      std::shared_ptr<asio::steady_timer> timer;
      ~StopLinger() { timer->cancel(); }
    } stop{linger};
    for (;;) {
      auto r = co_await packets->readPacket(asio::buffer(buf));
      if (r.ec || connection.cancelled()) co_return;
      // Stops the countdown left by the previous answer, which could otherwise close the flow
      // while this query is still being resolved. The aborted wait gets an error code and its
      // handler does nothing.
      linger->cancel();
      std::vector<unsigned char> query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.bytes));
      auto reply = co_await answer(std::move(query));
      // An empty reply is not sent, yet the linger below still starts; a write error ends the
      // flow.
      if (!reply.empty() && co_await packets->writePacket(asio::buffer(reply))) co_return;
      linger->expires_after(kAnsweredLinger);
      linger->async_wait([packets](const error_code& ec) {
        if (!ec) packets->close();
      });
    }
  }
  // DNS over TCP: every message behind its two-byte length.
  const StreamPtr& stream = link.stream();
  for (;;) {
    unsigned char len[2];
    auto r = co_await readExactly(*stream, asio::buffer(len));
    if (r.ec) co_return;
    // Big-endian: bytes 0x01 0x2C give 300. The largest value, 65535, just fits buf.
    std::size_t n = (std::size_t(len[0]) << 8) | len[1];
    r = co_await readExactly(*stream, asio::buffer(buf.data(), n));
    if (r.ec) co_return;
    std::vector<unsigned char> query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    auto reply = co_await answer(std::move(query));
    // Unlike a datagram flow, which reads on, a stream ends at a message that is not a query.
    if (reply.empty()) co_return;
    std::vector<unsigned char> framed{static_cast<unsigned char>(reply.size() >> 8), static_cast<unsigned char>(reply.size())};
    framed.insert(framed.end(), reply.begin(), reply.end());
    auto w = co_await writeAll(*stream, asio::buffer(framed));
    if (w.ec) co_return;
  }
}

}  // namespace quillon::core
