/*
 * Adapts the control relay to the sender signature that the release receipt uses, binding the host
 * once so that callers pass only the request.
 */
#include "wireguard/release_sender.h"

#include "control/control_relay.h"

namespace quillon::wireguard {

namespace asio = boost::asio;

namespace {

// A named coroutine with its arguments by value, so nothing it reads lives in a lambda.
asio::awaitable<Result<Json>> sendThroughRelay(control::ControlHost& host, control::ControlContext context,
                                               std::string path, std::string method, std::string body,
                                               std::string token) {
  // The route is a local of this coroutine, so it stays valid while the relay is awaited.
  control::ControlRoute route = control::defaultControlRoute(host);
  Result<Json> result = co_await control::controlContext(route, context, std::move(path), std::move(method),
                                                         std::move(body), std::move(token));
  co_return result;
}

}  // namespace

wireGuardReleaseSender controlReleaseSender(control::ControlHost& host) {
  // The host is held by reference and must outlive both the returned sender and its sends in
  // progress. The context, by contrast, is copied into the coroutine.
  return [&host](const control::ControlContext& context, std::string path, std::string method, std::string body,
                 std::string token) {
    return sendThroughRelay(host, context, std::move(path), std::move(method), std::move(body), std::move(token));
  };
}

}  // namespace quillon::wireguard
