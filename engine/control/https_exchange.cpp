/*
 * Carries one HTTP/1.1 request over a TLS connection and returns either a response or the failure
 * of the step that stopped it. httpsExchange dials, shakes hands, writes the header and the body,
 * then reads the header and the body, telling the observer on the way. Up to the response header
 * an error ends the exchange without a response; after it, a failed body still returns the status,
 * with bodyFailed set. The connections share one TLS client context.
 */
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "control/control_http.h"
#include "latency/deadline_error.h"

namespace quillon::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ip = asio::ip;

namespace {

// Errors come back as values in a tuple instead of being thrown, so each awaited result has to be
// checked where it arrives.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// One client context for the process: the system's trusted roots, loaded once.
ssl::context& clientContext() {
  // The context is never freed, so streams still alive while the process exits do not lose it.
  // Initialisation of a local static is thread-safe.
  static ssl::context* context = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    boost::system::error_code ignored;
    // A failure to load the roots is not reported here; because the peer must verify, it would
    // surface later as handshakes failing for an unknown issuer.
    c->set_default_verify_paths(ignored);
    c->set_verify_mode(ssl::verify_peer, ignored);
    return c;
  }();
  return *context;
}

// X509_V_OK maps to none, so a handshake broken by, say, a reset is not blamed on the certificate.
// Problems not listed, such as an expired certificate, count as invalid.
CertificateProblem certificateProblem(long verifyResult) {
  switch (verifyResult) {
    case X509_V_OK:
      return CertificateProblem::none;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CertificateProblem::unknownAuthority;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return CertificateProblem::hostname;
    default:
      return CertificateProblem::invalid;
  }
}

// Verbs are matched in upper case; other text yields verb::unknown.
http::verb verbOf(const std::string& method) { return http::string_to_verb(method); }

TransportFailure contextEnded() { return TransportFailure::ofCode({}, latency::deadlineExceeded()); }

}  // namespace

asio::awaitable<ExchangeOutcome> httpsExchange(const ControlContext& context, const ControlHttpRequest& request,
                                               const ControlTransport& transport, ExchangeObserver& observer) {
  ExchangeOutcome out;
  // Checked before dialing, so an ended context opens no connection and causes no observer events.
  if (context.ended()) {
    out.failure = contextEnded();
    co_return out;
  }
  DialOutcome dialed = co_await transport.dial(context, request.host, request.port, observer);
  if (!dialed.socket) {
    out.failure = std::move(dialed.failure);
    co_return out;
  }

  // The stream takes over the socket, so the early returns below close the connection by
  // destroying the stream.
  ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(*dialed.socket)), clientContext());
  auto& tcp = beast::get_lowest_layer(stream);
  SSL* session = stream.native_handle();
  // The parsed address is thrown away; only the error matters, as it tells a host name from an
  // address literal. The expected identity must be set before the handshake, which is where it is
  // checked.
  boost::system::error_code notLiteral;
  ip::make_address(request.host, notLiteral);
  if (notLiteral) {
    // A name: sent as the server name and checked against the certificate's names.
    SSL_set_tlsext_host_name(session, request.host.c_str());
    SSL_set1_host(session, request.host.c_str());
  } else {
    // The server name extension is for DNS names, so none is sent for an address; it is checked
    // against the certificate's IP entries instead.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), request.host.c_str());
  }

  observer.tlsStart();
  // The earlier limit applies: with 10 s left and a handshake limit of 5 s, the handshake gets 5
  // s.
  tcp.expires_at(std::min(context.deadline, Clock::now() + transport.tlsHandshakeLimit));
  auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::client, use);
  observer.tlsDone(static_cast<bool>(handshakeError));
  if (handshakeError) {
    out.failure = TransportFailure::ofCode("tls handshake", handshakeError);
    out.failure.certificate = certificateProblem(SSL_get_verify_result(session));
    co_return out;
  }

  http::request<http::string_body> message{verbOf(request.method), request.target, 11};
  message.set(http::field::host, request.host);
  // set replaces a field of the same name, so the request's headers can override Host but not the
  // Connection field set after them.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  // Every exchange has a connection of its own.
  message.set(http::field::connection, "close");
  message.body() = request.body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  message.prepare_payload();

  // Lifts the handshake limit; left in place, it would also cut off the writes and reads that
  // follow.
  tcp.expires_at(context.deadline);
  // Header and body are written separately so that headersSent is reported between them. The
  // serializer remembers that the header is done, and the second write sends only the rest.
  http::request_serializer<http::string_body> serializer{message};
  auto [headError, headBytes] = co_await http::async_write_header(stream, serializer, use);
  if (headError) {
    out.failure = TransportFailure::ofCode("write request", headError);
    co_return out;
  }
  observer.headersSent();
  auto [bodyError, bodyBytes] = co_await http::async_write(stream, serializer, use);
  if (bodyError) {
    out.failure = TransportFailure::ofCode("write request", bodyError);
    co_return out;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(request.responseBodyLimit);
  auto [readError, readBytes] = co_await http::async_read_header(stream, buffer, parser, use);
  if (readError) {
    out.failure = TransportFailure::ofCode("read response", readError);
    co_return out;
  }
  observer.responseStart();
  ControlHttpResponse response;
  response.status = static_cast<int>(parser.get().result_int());
  // A response without a body is complete once its header is read, and another read is not needed.
  if (!parser.is_done()) {
    auto [bodyReadError, n] = co_await http::async_read(stream, buffer, parser, use);
    // A body that runs to the end of the connection may end without a TLS close notify.
    if (bodyReadError == ssl::error::stream_truncated && parser.need_eof() && !parser.is_done()) {
      // need_eof holds only when neither a length nor chunking marks the end of the body, and
      // put_eof then completes the message. With a Content-Length of 100 and 60 bytes received,
      // the truncation stays an error.
      boost::system::error_code eofError;
      parser.put_eof(eofError);
      bodyReadError = eofError;
    }
    response.bodyFailed = static_cast<bool>(bodyReadError);
  }
  // A partial body is dropped, but the status is still returned. controlRoundTrip sees a response
  // in this case and does not try again.
  if (!response.bodyFailed) response.body = std::move(parser.get().body());
  boost::system::error_code ignored;
  tcp.socket().close(ignored);
  out.response = std::move(response);
  co_return out;
}

}  // namespace quillon::control
