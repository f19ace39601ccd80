#pragma once
// One HTTPS exchange of the control route: the request, the response, the events a trace and
// the retry rules watch, and the transport that makes the connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/control_context.h"
#include "control/transport_failure.h"

namespace quillon::control {

struct ControlHttpRequest {
  std::string method;  // "GET", "POST", "DELETE"
  std::string host;    // the address's host: a name or an IP literal
  unsigned short port = 443;
  std::string target;  // path of the address
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // sent as it stands, also with GET when not empty
  std::size_t responseBodyLimit = 0;
};

struct ControlHttpResponse {
  int status = 0;
  bool bodyFailed = false;  // unreadable or over the limit
  std::string body;
};

class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  virtual void dnsStart() {}
  virtual void dnsDone(bool failed) {}
  virtual void tcpStart() {}
  virtual void tcpDone(bool failed) {}
  virtual void tlsStart() {}
  virtual void tlsDone(bool failed) {}
  virtual void headersSent() {}
  virtual void responseStart() {}
};

struct DialOutcome {
  std::optional<boost::asio::ip::tcp::socket> socket;
  TransportFailure failure;  // when there is no socket
};

struct ControlTransport {
  using Dial = std::function<boost::asio::awaitable<DialOutcome>(const ControlContext&, const std::string& host,
                                                                 unsigned short port, ExchangeObserver&)>;
  Dial dial;
  std::chrono::milliseconds tlsHandshakeLimit{0};
  // The address a pinned transport connects to, whatever the request's host.
  std::optional<boost::asio::ip::address> pinned;
};

// Each exchange gets a transport of its own: connections are never reused.
using ControlTransportFactory = std::function<ControlTransport()>;

struct ExchangeOutcome {
  std::optional<ControlHttpResponse> response;  // set once the response head has arrived
  TransportFailure failure;                     // when there is no response
};

// Dial, TLS verified against the system's trusted roots for the request's host, one request,
// the response head and (within the body limit) its body. Redirects are not followed; the
// connection is closed afterwards.
boost::asio::awaitable<ExchangeOutcome> httpsExchange(const ControlContext& context, const ControlHttpRequest& request,
                                                      const ControlTransport& transport, ExchangeObserver& observer);

}  // namespace quillon::control
