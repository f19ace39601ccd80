/*
 * Carries one service API call from its checks to a JSON result. controlContext validates the
 * arguments, builds the request once and first offers it to systemControl, which either settles it
 * or hands it on. Then the service host's addresses are looked up and tried in order over pinned
 * transports until one gives a response. One deadline spans these steps, and a POST or DELETE that
 * has progressed stops the search, since sending it again could carry it out twice.
 */
#include "control/control_relay.h"

#include <quillon/build_settings.h>

#include "control/control_dial.h"
#include "latency/interface_table_linux.h"

namespace quillon::control {

namespace asio = boost::asio;

namespace {

// Accepts / and /nodes/a-1, but not an empty path, nodes or /a//b. Dots, percent signs, question
// marks and spaces also fail, so a path cannot hold dot segments, escapes or a query.
bool validPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find("//") != std::string::npos) return false;
  for (char c : path) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '/' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The token travels in a header line: a control character (NUL, CR, LF, TAB, DEL...) would
// cut or bend that line, or be read differently by the next hop.
bool validToken(const std::string& token) {
  // Read as unsigned char, since a signed one would make bytes from 0x80 up negative and so below
  // 0x20. An empty token passes, and buildControlRequest then leaves the Authorization header out.
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

ControlRoute defaultControlRoute(ControlHost& host) {
  ControlRoute route{host, latency::systemInterfaceTable(), settings::kServiceHost, {}};
  for (const char* url : settings::kResolverURLs) route.resolverURLs.emplace_back(url);
  return route;
}

Status validateControlRequest(const std::string& path, const std::string& method, const std::string& body,
                              const std::string& token) {
  if (!validPath(path)) return Error("invalid path");
  if (method != "GET" && method != "POST" && method != "DELETE") return Error("invalid method");
  if (body.size() > kControlBodyLimit || !validToken(token))
    return Error("invalid request");
  return okStatus();
}

ControlHttpRequest buildControlRequest(const std::string& serviceHost, const std::string& path,
                                       const std::string& method, const std::string& body, const std::string& token) {
  ControlHttpRequest request;
  request.method = method;
  request.host = serviceHost;
  request.port = 443;
  request.target = std::string(kApiBase) + path;
  request.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  request.body = body;
  request.responseBodyLimit = kControlBodyLimit;
  return request;
}

Result<Json> readControlResponse(const ControlHttpResponse& response) {
  // Only an unreadable or oversized body is an error here; a status such as 404 is passed back
  // together with its body.
  if (response.bodyFailed || response.body.size() > kControlBodyLimit) return Error("invalid response");
  return Json{{"status", response.status}, {"body", response.body}};
}

asio::awaitable<std::optional<Result<Json>>> systemControl(ControlRoute& route, const ControlContext& context,
                                                           const ControlHttpRequest& request) {
  using Settled = std::optional<Result<Json>>;
  // The locks are taken in the engine-wide order and held to the end, so no tunnel, WireGuard
  // session or kill switch can appear while the request travels outside them.
  auto engineLock = co_await route.host.engineLock().lock();
  if (!route.host.plainStateLocked()) co_return Settled{};
  auto sessionLock = co_await route.host.wireGuardSessionLock().lock();
  if (route.host.wireGuardSessionHeldLocked()) co_return Settled{};
  if (route.host.guardSessionExists() || !route.host.wireGuardPlatformAbsent()) co_return Settled{};

  // Measured once the locks are held: with 20 s left the direct attempt gets 5 s, with 3 s left it
  // gets 3 s.
  ControlContext direct = context.narrowed(kDirectLimit);
  ControlTransportFactory factory = [] { return plainTransport(); };
  RoundTripOutcome outcome = co_await controlRoundTrip(direct, request, factory, route.exchange);
  if (outcome.response) co_return Settled{readControlResponse(*outcome.response)};
  // A GET, or a request that made no progress, falls through to the pinned route; anything else
  // ends here with its failure.
  if (outcome.progressed && request.method != "GET") co_return Settled{Error(controlFailureCode(outcome.failure))};
  co_return Settled{};
}

asio::awaitable<Result<Json>> controlContext(ControlRoute& route, const ControlContext& context, std::string path,
                                             std::string method, std::string body, std::string token) {
  if (Status valid = validateControlRequest(path, method, body, token); !valid) co_return valid.error();
  ControlHttpRequest request = buildControlRequest(route.serviceHost, path, method, body, token);

  std::optional<Result<Json>> direct = co_await systemControl(route, context, request);
  if (direct) co_return std::move(*direct);

  ResolverClient resolver{[&route] { return resolverTransport(route.interfaces); }, route.exchange};
  auto addresses = co_await controlAddresses(context, route.host, resolver, route.resolverURLs, route.serviceHost);
  if (!addresses) co_return addresses.error();

  // Returned as it stands only when the address list is empty; otherwise the latest failure
  // replaces it.
  std::string lastCode = "control_connection_transport";
  for (const auto& address : *addresses) {
    // Made outside the factory, so all exchanges with this address draw on the same two connects,
    // while the next address starts with a fresh two.
    auto budget = std::make_shared<ConnectBudget>();
    ControlTransportFactory factory = [&route, address, budget] {
      return controlTransportFor(route.interfaces, route.serviceHost, address, budget);
    };
    RoundTripOutcome outcome = co_await controlRoundTrip(context, request, factory, route.exchange);
    if (outcome.response) co_return readControlResponse(*outcome.response);
    // Once a POST or DELETE may have reached the server it is never sent to another address.
    if (outcome.progressed && method != "GET") co_return outcome.failure.error();
    lastCode = controlFailureCode(outcome.failure);
  }
  co_return Error(lastCode);
}

asio::awaitable<Result<Json>> control(ControlRoute& route, std::string path, std::string method, std::string body,
                                      std::string token) {
  // The limit starts here, so time spent waiting for the locks, resolving and trying addresses all
  // counts against the same 25 s.
  Result<Json> result = co_await controlContext(route, ControlContext::within(kControlLimit), std::move(path),
                                                std::move(method), std::move(body), std::move(token));
  co_return result;
}

asio::awaitable<Result<Json>> control(ControlHost& host, std::string path, std::string method, std::string body,
                                      std::string token) {
  // The route lives in this coroutine's frame and is passed on by reference, so the call below
  // must be awaited before returning.
  ControlRoute route = defaultControlRoute(host);
  Result<Json> result =
      co_await control(route, std::move(path), std::move(method), std::move(body), std::move(token));
  co_return result;
}

}  // namespace quillon::control
