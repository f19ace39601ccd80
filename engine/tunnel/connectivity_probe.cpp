/*
 * Fetches HTTPS check pages over connections opened by a caller-supplied dialer and reports
 * whether one gave exactly the expected answer. vpnProbes starts a coroutine per target under a
 * shared child scope; each runs vpnProbe, which parses the address, dials, completes TLS, sends
 * one GET and lets accepted judge the response. Verdicts return through a channel, and the first
 * success or a cancelled scope ends the wait. A failed step inside a probe becomes a plain false,
 * so callers learn no reason.
 */
#include "tunnel/connectivity_probe.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "quillon/build_settings.h"
#include "core/stream/beast_stream.h"

namespace quillon::tunnel {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::size_t kBodyLimit = 4096;
// Bounds the TLS handshake alone; the dial before it and the HTTP exchange after it end early only
// through the scope.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

struct PageAddress {
  std::string host;
  std::string port = "443";
  std::string path = "/";
};

// "https://host[:port][/path]"; nothing else is a probe address.
std::optional<PageAddress> parsePage(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(scheme.size());
  // Without a slash this is npos, so substr takes the whole rest as authority and the path stays
  // "/".
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  PageAddress page;
  if (slash != std::string_view::npos) page.path = std::string(rest.substr(slash));
  // "example.com:8443/a" gives host "example.com", port "8443" and path "/a"; "example.com:"
  // leaves an empty port and is refused below.
  std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    page.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
  }
  page.host = std::string(authority);
  if (page.host.empty() || page.port.empty() || page.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return page;
}

// HTTP gives a 204 no body, so the parser reads none; a server that sends one anyway is not
// the check page (a portal or a proxy answering in its place). Its body shows as a declared
// length, a chunked encoding, or bytes after the header.
bool carriesBody(const http::response_parser<http::string_body>& parser, std::size_t bytesAfterHeader) {
  const auto& header = parser.get();
  auto length = header[http::field::content_length];
  return (!length.empty() && length != "0") || header.chunked() || bytesAfterHeader > 0 || !header.body().empty();
}

bool accepted(const connectivityTarget& target, const http::response_parser<http::string_body>& parser,
              std::size_t bytesAfterHeader) {
  // The match is exact, so a portal's 302 or 200 in place of a 204 already fails here.
  if (static_cast<int>(parser.get().result_int()) != target.status) return false;
  if (target.status == 204) return !carriesBody(parser, bytesAfterHeader);
  const std::string& body = parser.get().body();
  // find("") matches at position 0 of every body, so an empty marker has to be refused explicitly.
  return !target.marker.empty() && body.find(target.marker) != std::string::npos;
}

}  // namespace

std::vector<connectivityTarget> connectivityTargets() {
  return {
      {std::string("https://") + settings::kConnectivityCheck204Host + "/generate_204", 204, ""},
      {std::string("https://") + settings::kConnectivityCheckSuccessHost + "/library/test/success.html", 200,
       "Success"},
  };
}

asio::awaitable<bool> vpnProbe(ProbeDialer dial, core::CancelScopePtr scope, connectivityTarget target) {
  auto page = parsePage(target.url);
  if (!page || scope->cancelled()) co_return false;

  auto dialed = co_await dial("tcp:" + page->host + ":" + page->port);
  if (!dialed) co_return false;
  core::StreamPtr stream = *dialed;
  // This is how a cancel reaches a pending handshake, write or read: with the stream closed the
  // operation fails, ec is set and the probe returns false.
  auto closeOnCancel = scope->onCancel([stream] { stream->close(); });

  auto executor = co_await asio::this_coro::executor;
  asio::ssl::context tlsContext(asio::ssl::context::tls_client);
  tlsContext.set_default_verify_paths();
  // Without verify_peer an OpenSSL client finishes the handshake even when the certificate check
  // fails.
  tlsContext.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<core::BeastStream> tls(core::BeastStream(stream, executor), tlsContext);
  // Names the host in the ClientHello, so a server with several sites can choose the matching
  // certificate; it checks nothing by itself.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), page->host.c_str())) co_return false;
  // Chain verification alone would accept a valid certificate issued for some other host; this
  // ties it to the page's host.
  tls.set_verify_callback(asio::ssl::host_name_verification(page->host));

  boost::system::error_code ec;
  asio::steady_timer handshakeLimit(executor, kHandshakeLimit);
  // The wait ends without an error only when the limit has run out. The cancel() after the
  // handshake completes it with an error instead, and the stream is left alone.
  handshakeLimit.async_wait([stream](boost::system::error_code waited) {
    if (!waited) stream->close();
  });
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  handshakeLimit.cancel();
  if (ec) co_return false;

  // 11 is Beast's notation for HTTP/1.1, which requires the Host field set below.
  http::request<http::empty_body> request(http::verb::get, page->path, 11);
  request.set(http::field::host, page->host);
  // The response is read to its end by its own framing and the connection closed here; nothing
  // waits for the server to close it.
  co_await http::async_write(tls, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;

  // Keeps whatever was read beyond the parsed message. For a 204 the parser stops after the
  // header, so five stray bytes from the same read leave size() at 5, and accepted refuses the
  // page.
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  co_await http::async_read(tls, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  stream->close();  // no reuse: each probe has a connection of its own
  if (ec) co_return false;
  co_return accepted(target, parser, buffer.size());
}

asio::awaitable<bool> vpnProbes(ProbeDialer dial, core::CancelScopePtr scope,
                                std::vector<connectivityTarget> targets) {
  auto executor = co_await asio::this_coro::executor;
  // Cancelling this child stops the remaining probes without cancelling the caller's own scope.
  core::CancelScopePtr probes = scope->child();
  using Results = asio::experimental::channel<void(boost::system::error_code, bool)>;
  // There is room for one verdict per target and each probe sends at most one, so try_send finds
  // space even after the receiver has stopped. Shared ownership keeps the channel alive for probes
  // that finish after this coroutine returned.
  auto results = std::make_shared<Results>(executor, targets.size());

  for (auto& target : targets) {
    asio::co_spawn(
        executor,
        [dial, probes, results, target]() -> asio::awaitable<void> {
          bool ok = co_await vpnProbe(dial, probes, target);
          results->try_send(boost::system::error_code{}, ok);
        },
        asio::detached);
  }

  // A probe may be stuck in its dial; the caller's limit must still end the wait at once.
  auto stopWaiting = probes->onCancel([executor, results] { asio::post(executor, [results] { results->cancel(); }); });

  bool ok = false;
  // With verdicts false then true, the second pass sets ok and the loop ends; with no targets it
  // never runs and the result is false.
  for (std::size_t i = 0; i < targets.size() && !ok; ++i) {
    // as_tuple hands the error back as a value rather than an exception, so a cancelled wait
    // simply leaves the loop.
    auto [ec, one] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    ok = one;
  }
  probes->cancel();
  co_return ok;
}

}  // namespace quillon::tunnel
