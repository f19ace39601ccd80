/*
 * Checks how a failed control connection is named and whether the handshake failure counts as
 * transient. Two helpers build failures from error codes, one adding a certificate problem, and a
 * table sets each failure beside its expected code and flag. A second test checks the text that a
 * failure shows.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "control/transport_failure.h"
#include "latency/deadline_error.h"

namespace quillon::control {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The step name is a filler, since the table compares only the code and the transient flag.
TransportFailure code(boost::system::error_code ec) { return TransportFailure::ofCode("step", ec); }
TransportFailure certificate(CertificateProblem p) {
  // OpenSSL's "certificate verify failed", with what verification said.
  auto f = code(boost::system::error_code(0x0A000086, asio::error::get_ssl_category()));
  // The three certificate rows share one TLS error code, so their different expected names can
  // come only from this field.
  f.certificate = p;
  return f;
}

struct Case {
  const char* what;
  TransportFailure failure;
  const char* code;
  bool transient;
};

TEST(ControlFailureCode, Table) {
  // The system rows end in the errno value as Linux numbers it, such as 111 for a refused
  // connection, so they hold only where those numbers apply. Reset and aborted connections are
  // transient, while refused and unreachable ones are not, and neither is a resolver's "try
  // again". Four different stream ends share one eof code.
  const std::vector<Case> cases = {
      {"host not found", code(asio::error::host_not_found), "control_connection_dns", false},
      {"resolver temporary failure", code(asio::error::host_not_found_try_again), "control_connection_dns", false},
      {"expired certificate", certificate(CertificateProblem::invalid), "control_connection_tls_verification", false},
      {"unknown authority", certificate(CertificateProblem::unknownAuthority), "control_connection_certificate", false},
      {"host name mismatch", certificate(CertificateProblem::hostname), "control_connection_hostname", false},
      {"connection refused", code(asio::error::connection_refused), "control_connection_system_111", false},
      {"connection reset", code(asio::error::connection_reset), "control_connection_system_104", true},
      {"connection aborted", code(asio::error::connection_aborted), "control_connection_system_103", true},
      {"network unreachable", code(asio::error::network_unreachable), "control_connection_system_101", false},
      {"end of stream", code(asio::error::eof), "control_connection_eof", true},
      {"TLS stream truncated", code(asio::ssl::error::stream_truncated), "control_connection_eof", true},
      {"HTTP end of stream", code(http::error::end_of_stream), "control_connection_eof", true},
      {"HTTP partial message", code(http::error::partial_message), "control_connection_eof", true},
      {"our time limit", code(latency::deadlineExceeded()), "control_connection_timeout", true},
      {"stream time-out", code(boost::beast::error::timeout), "control_connection_timeout", true},
      {"bad HTTP", code(http::error::bad_version), "control_connection_transport", false},
      {"TLS protocol failure", code(boost::system::error_code(0x0A00010B, asio::error::get_ssl_category())),
       "control_connection_transport", false},
      {"a plain text", TransportFailure::ofText("invalid control host"), "control_connection_transport", false},
      {"physical interface missing", TransportFailure::ofText("physical latency unavailable"),
       "control_connection_transport", false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the label tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(controlFailureCode(c.failure), c.code) << c.what;
    EXPECT_EQ(transientControlHandshake(c.failure), c.transient) << c.what;
  }
}

// A code's text is the step, a colon and Boost's own message, while a plain text stays without a
// prefix.
TEST(ControlFailureCode, TextsCarryTheStep) {
  EXPECT_EQ(TransportFailure::ofCode("tls handshake", asio::error::eof).error().text(), "tls handshake: End of file");
  EXPECT_EQ(TransportFailure::ofText("invalid control host").error().text(), "invalid control host");
}

}  // namespace
}  // namespace quillon::control
