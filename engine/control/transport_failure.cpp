/*
 * Classifies transport failures for two purposes: the reply code and the decision to retry. Small
 * predicates group error codes by category or meaning, and controlFailureCode and
 * transientControlHandshake test them in a fixed order in which the first match decides.
 */
#include "control/transport_failure.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>

#include "latency/deadline_error.h"

namespace quillon::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool isDnsLookup(const boost::system::error_code& code) {
  return code.category() == asio::error::get_netdb_category() ||
         code.category() == asio::error::get_addrinfo_category();
}

// The same event seen at different layers: the socket, TLS without a close notify, and the HTTP
// parser before or within a message.
bool isEndOfStream(const boost::system::error_code& code) {
  return code == asio::error::eof || code == asio::ssl::error::stream_truncated ||
         code == http::error::end_of_stream || code == http::error::partial_message;
}

bool isSystemError(const boost::system::error_code& code) {
  return code.category() == boost::system::system_category() || code.category() == boost::system::generic_category();
}

}  // namespace

Error TransportFailure::error() const {
  // A failure with a code ignores its text, so `text` matters only when the code is empty.
  if (!code) return Error(text);
  return Error(step.empty() ? code.message() : step + ": " + code.message());
}

// Covers the context's own deadline and the expiry of a beast tcp_stream. A time-out reported by
// the kernel is a system error and is handled apart.
bool isTimeout(const boost::system::error_code& code) {
  return code == latency::deadlineExceeded() || code == beast::error::timeout;
}

std::string controlFailureCode(const TransportFailure& f) {
  const auto& code = f.code;
  if (code && isDnsLookup(code)) return "control_connection_dns";
  // Ranks above a system error, while the other two certificate problems rank below it: an unknown
  // authority together with a reset is reported as the reset.
  if (f.certificate == CertificateProblem::invalid) return "control_connection_tls_verification";
  // Tested before the time-out, so ETIMEDOUT gives "control_connection_system_110" on Linux rather
  // than "control_connection_timeout".
  if (code && isSystemError(code))
    return "control_connection_system_" + std::to_string(code.value());
  if (f.certificate == CertificateProblem::unknownAuthority) return "control_connection_certificate";
  if (f.certificate == CertificateProblem::hostname) return "control_connection_hostname";
  if (code && isEndOfStream(code)) return "control_connection_eof";
  if (code && isTimeout(code)) return "control_connection_timeout";
  return "control_connection_transport";
}

bool transientControlHandshake(const TransportFailure& f) {
  if (f.certificate != CertificateProblem::none) return false;
  const auto& code = f.code;
  // Failures that are only a text are final.
  if (!code) return false;
  if (isEndOfStream(code) || isTimeout(code)) return true;
  if (isSystemError(code)) {
    // System errors outside this list, such as a refused connection, are not retried.
    switch (code.value()) {
      case ECONNRESET:
      case ECONNABORTED:
      case ETIMEDOUT:
      case EAGAIN:
      case EINTR:
        return true;
      default:
        return false;
    }
  }
  return false;
}

}  // namespace quillon::control
