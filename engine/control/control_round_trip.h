#pragma once
// One control exchange with at most one retry: the retry comes only for a transient failure,
// and never once a request other than GET may have reached the server.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "control/control_http.h"
#include "control/control_trace.h"

namespace quillon::control {

struct RoundTripOutcome {
  std::optional<ControlHttpResponse> response;
  TransportFailure failure;  // when there is no response
  // The last attempt completed its TLS handshake or wrote its request headers.
  bool progressed = false;
};

// Records whether an exchange got far enough that the server may have seen the request, and
// passes every event on to the debug trace.
class ProgressObserver final : public ExchangeObserver {
 public:
  explicit ProgressObserver(std::shared_ptr<ControlTrace> trace) : trace_(std::move(trace)) {}
  void dnsStart() override { trace_->event("dns_start"); }
  void dnsDone(bool failed) override { trace_->event("dns_done", failed); }
  void tcpStart() override { trace_->event("tcp_start"); }
  void tcpDone(bool failed) override { trace_->event("tcp_done", failed); }
  void tlsStart() override { trace_->event("tls_start"); }
  void tlsDone(bool failed) override {
    if (!failed) handshakeCompleted_ = true;
    trace_->event("tls_done", failed);
  }
  void headersSent() override {
    headersWritten_ = true;
    trace_->event("headers_sent");
  }
  void responseStart() override { trace_->event("response_start"); }

  bool progressed() const { return handshakeCompleted_ || headersWritten_; }

 private:
  std::shared_ptr<ControlTrace> trace_;
  bool handshakeCompleted_ = false;
  bool headersWritten_ = false;
};

// The exchange itself; tests replace it to script failures.
using Exchange = std::function<boost::asio::awaitable<ExchangeOutcome>(
    const ControlContext&, const ControlHttpRequest&, const ControlTransport&, ExchangeObserver&)>;

// `makeTrace` makes the debug trace of each attempt (label "api" on the control route).
boost::asio::awaitable<RoundTripOutcome> controlRoundTrip(
    const ControlContext& context, const ControlHttpRequest& request, const ControlTransportFactory& factory,
    const Exchange& exchange = httpsExchange,
    const std::function<std::shared_ptr<ControlTrace>()>& makeTrace = [] {
      return ControlTrace::controlTraceContext("api");
    });

}  // namespace quillon::control
