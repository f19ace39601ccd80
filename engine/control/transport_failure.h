#pragma once
// A failure of the control route's transport, kept with its kind so that it can be classified
// into a reply code after it has travelled up through the dial, TLS and HTTP layers.

#include <boost/system/error_code.hpp>
#include <string>

#include "base/error.h"

namespace quillon::control {

// What certificate verification said when a TLS handshake failed because of it.
enum class CertificateProblem { none, invalid, unknownAuthority, hostname };

struct TransportFailure {
  std::string step;                  // "dial", "tls handshake", "write request", …
  boost::system::error_code code;    // empty for failures that are only a text
  CertificateProblem certificate = CertificateProblem::none;
  std::string text;                  // the failure's own text when `code` is empty

  static TransportFailure ofCode(std::string step, boost::system::error_code code) {
    return TransportFailure{std::move(step), code, CertificateProblem::none, {}};
  }
  static TransportFailure ofText(std::string text) {
    return TransportFailure{{}, {}, CertificateProblem::none, std::move(text)};
  }

  // "step: what happened", or the text alone.
  Error error() const;
};

// The reply code of a failed exchange, "control_connection_…".
std::string controlFailureCode(const TransportFailure& failure);

// Whether an exchange that failed this way is worth one more try: end of stream, reset,
// abort, time-outs and temporary conditions are; certificate failures never are.
bool transientControlHandshake(const TransportFailure& failure);

// Whether this is a time-out, ours or the network's.
bool isTimeout(const boost::system::error_code& code);

}  // namespace quillon::control
