/*
 * Carries VPN commands and service API calls to the engine client and turns its answers into the
 * app's own types. Everything passes through WindowsVpn::invoke, which holds one shared client for
 * the whole process. Connecting takes a longer way, through the WireGuard runtime's chain, while
 * disconnect, status and control invoke the engine directly. Control calls also translate engine
 * failures into ApiError with a text for the user.
 */
#include "app/vpn/native_vpn.h"

#include "app/errors/errors.h"
#include "app/home/wireguard_runtime.h"

namespace quillon {

std::shared_ptr<DesktopHelperClient> WindowsVpn::_client;

async::Future<Json> WindowsVpn::invoke(QString method, std::optional<Json> arguments) {
  // Also runs after useClient was given a null client: the next call then builds the default one.
  if (!_client) _client = std::make_shared<DesktopHelperClient>(platformEngineLauncher());
  // The caller's future keeps the client alive even if it is replaced meanwhile.
  std::shared_ptr<DesktopHelperClient> client = _client;
  const async::Future<Json> answered = client->invoke(std::move(method), std::move(arguments));
  Json result = co_await answered;
  co_return result;
}

// Affects later calls only, since a call in progress holds its own pointer to the client it began
// with.
void WindowsVpn::useClient(std::shared_ptr<DesktopHelperClient> client) { _client = std::move(client); }

async::Future<Json> NativeVpn::invoke(QString method, std::optional<Json> arguments) {
  return WindowsVpn::invoke(std::move(method), std::move(arguments));
}

namespace {

// Takes the arguments by value so that the coroutine frame owns them. The lambda in connect is a
// plain function that calls this one, because a coroutine lambda would read its captures from a
// closure that may be gone after a suspension.
async::Future<void> sendConnect(Json arguments) {
  const async::Future<Json> connected = NativeVpn::invoke(QStringLiteral("connect"), std::move(arguments));
  co_await connected;
}

}  // namespace

async::Future<void> NativeVpn::connect(Node node, bool killSwitch) {
  // Runs before the chain is entered, so a server refused here leaves a running tunnel untouched.
  Json outbound = node.encryptedOutbound();
  Json arguments = Json::object();
  arguments["outbound"] = std::move(outbound);
  arguments["killSwitch"] = killSwitch;
  // Every VPN transition runs in the WireGuard runtime's serial chain, which takes a
  // running WireGuard tunnel down first.
  const async::Future<void> connected = WireGuardRuntime::connectProxyTunnel([arguments]() -> async::Future<void> {
    return sendConnect(arguments);
  });
  co_await connected;
}

async::Future<Json> NativeVpn::disconnect() { return invoke(QStringLiteral("disconnect")); }

async::Future<Json> NativeVpn::status() {
  const async::Future<Json> answered = invoke(QStringLiteral("status"));
  Json result = co_await answered;
  // A null answer becomes an ordinary state, and any other non-object throws, so callers can read
  // the result as an object without checking.
  if (result.is_null()) co_return Json{{"state", "unavailable"}};
  if (!result.is_object()) throw TypeError(QStringLiteral("Engine status is not an object"));
  co_return result;
}

namespace {

// Picks the user's message by the engine's error code. The connection codes are matched by prefix,
// so a new code beginning with "control_connection_" needs no change here, and an unknown code
// gets the general message.
ApiError channelFailure(const EngineCallError& e) {
  const QString& code = e.code();
  if (code == u"control_dns")
    return ApiError(QStringLiteral("Windows не смог определить адрес сервиса Quillon. Повторите попытку или проверьте "
                                   "подключение через другую сеть."),
                    0);
  if (code.startsWith(QStringLiteral("control_connection_")))
    return ApiError(QStringLiteral("Не удалось установить защищённое соединение с Quillon. Повторите попытку или "
                                   "проверьте подключение через другую сеть."),
                    0);
  if (code == u"vpn_stopped")
    return ApiError(QStringLiteral("Сетевой модуль Quillon остановился. Перезапустите приложение и повторите попытку."), 0);
  return ApiError(QStringLiteral("Не удалось связаться с сервисом Quillon. Проверьте интернет и повторите попытку."), 0);
}

// Builds the response from the engine's object. For example, body "{}" with status 200 gives code
// 200 and a length of 2, while an object with neither field gives an empty body and 503. A field
// of the wrong type throws TypeError instead of being replaced by a default.
HttpResponse responseFrom(const Json& result) {
  if (!result.is_object()) throw TypeError(QStringLiteral("Control result is not an object"));
  HttpResponse response;
  if (auto body = result.find("body"); body != result.end() && body->is_string())
    response.body = QByteArray::fromStdString(body->get<std::string>());
  else if (body != result.end() && !body->is_null())
    throw TypeError(QStringLiteral("Control body is not a text"));
  response.statusCode = 503;
  if (auto status = result.find("status"); status != result.end() && !status->is_null()) {
    if (!status->is_number_integer()) throw TypeError(QStringLiteral("Control status is not an integer"));
    response.statusCode = status->get<int>();
  }
  // The length is counted in bytes of the UTF-8 body, not in characters.
  response.contentLength = response.body.size();
  response.headers[QStringLiteral("content-type")] = QStringLiteral("application/json; charset=utf-8");
  return response;
}

}  // namespace

async::Future<HttpResponse> NativeVpn::control(QString path, QString method, std::optional<Json> body,
                                               std::optional<QString> token) {
  Json arguments = Json::object();
  arguments["path"] = toUtf8(path);
  arguments["method"] = toUtf8(method);
  arguments["body"] = nullptr;
  // The body travels as JSON text inside the arguments, not as a nested object. An absent body and
  // a JSON null are both sent as null.
  if (body && !body->is_null()) arguments["body"] = compactJson(*body);
  arguments["token"] = nullptr;
  if (token) arguments["token"] = toUtf8(*token);
  Json result;
  try {
    const async::Future<Json> answered = invoke(QStringLiteral("controlRequest"), std::move(arguments));
    // Only the two engine errors caught below are translated; any other exception reaches the
    // caller unchanged.
    result = co_await answered;
  } catch (const EngineCallError& e) {
    throw channelFailure(e);
  } catch (const EngineStartError&) {
    throw ApiError(QStringLiteral("Не удалось запустить сетевой модуль Quillon. Перезапустите приложение и повторите "
                                  "попытку."),
                   0);
  }
  co_return responseFrom(result);
}

}  // namespace quillon
