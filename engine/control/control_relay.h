#pragma once
// The control relay: a service API call handed to the engine, checked, built into an HTTPS
// request to the service host and carried by the direct attempt or the pinned route.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/control_context.h"
#include "control/control_host.h"
#include "control/control_http.h"
#include "control/control_resolver.h"
#include "latency/physical_interface.h"

namespace quillon::control {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kControlBodyLimit = 1048576;
inline constexpr std::chrono::seconds kControlLimit{25};
inline constexpr std::chrono::seconds kDirectLimit{5};
inline constexpr char kApiBase[] = "/api/client/v1";

// Where the route goes and what it goes through; the build settings and the system in the
// engine, other pieces in tests.
struct ControlRoute {
  ControlHost& host;
  latency::InterfaceTable& interfaces;
  std::string serviceHost;
  std::vector<std::string> resolverURLs;
  Exchange exchange = httpsExchange;
};

ControlRoute defaultControlRoute(ControlHost& host);

// The checks of a control request, in order; the failure text or nothing.
Status validateControlRequest(const std::string& path, const std::string& method, const std::string& body,
                              const std::string& token);

// The request as it goes to the service host.
ControlHttpRequest buildControlRequest(const std::string& serviceHost, const std::string& path,
                                       const std::string& method, const std::string& body, const std::string& token);

// {"status", "body"}, or "invalid response" for a body that could not be read within the limit.
Result<Json> readControlResponse(const ControlHttpResponse& response);

// The direct attempt through the system stack, made only while the machine is in its plain
// state; nothing (not settled) sends the request on to the pinned route.
boost::asio::awaitable<std::optional<Result<Json>>> systemControl(ControlRoute& route, const ControlContext& context,
                                                                  const ControlHttpRequest& request);

boost::asio::awaitable<Result<Json>> controlContext(ControlRoute& route, const ControlContext& context,
                                                    std::string path, std::string method, std::string body,
                                                    std::string token);

// "controlRequest": the whole request under its 25 s limit.
boost::asio::awaitable<Result<Json>> control(ControlHost& host, std::string path, std::string method,
                                             std::string body, std::string token);
boost::asio::awaitable<Result<Json>> control(ControlRoute& route, std::string path, std::string method,
                                             std::string body, std::string token);

}  // namespace quillon::control
