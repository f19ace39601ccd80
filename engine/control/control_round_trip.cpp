/*
 * Runs an exchange up to twice, with a new transport and observer per attempt, and returns the
 * first response whatever its status. What the observer saw and what transientControlHandshake
 * says of the failure decide together about the second attempt.
 */
#include "control/control_round_trip.h"

#include "latency/deadline_error.h"

namespace quillon::control {

namespace asio = boost::asio;

asio::awaitable<RoundTripOutcome> controlRoundTrip(const ControlContext& context, const ControlHttpRequest& request,
                                                   const ControlTransportFactory& factory, const Exchange& exchange,
                                                   const std::function<std::shared_ptr<ControlTrace>()>& makeTrace) {
  RoundTripOutcome out;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // On the second pass this replaces the first attempt's failure with the deadline error;
    // progress is false because this attempt sent nothing.
    if (context.ended()) {
      out.failure = TransportFailure::ofCode({}, latency::deadlineExceeded());
      out.progressed = false;
      co_return out;
    }
    ControlTransport transport = factory();
    ProgressObserver observer(makeTrace());
    // The body is a text we hold, so every attempt sends the same bytes again.
    ExchangeOutcome outcome = co_await exchange(context, request, transport, observer);
    out.progressed = observer.progressed();
    if (outcome.response) {
      out.response = std::move(outcome.response);
      co_return out;
    }
    out.failure = std::move(outcome.failure);
    // A POST whose connection is reset after the TLS handshake is not repeated, while a GET is.
    // Reset before the handshake completes, both are tried again.
    if (attempt == 2 || (out.progressed && request.method != "GET") || context.ended() ||
        !transientControlHandshake(out.failure))
      break;
  }
  co_return out;
}

}  // namespace quillon::control
