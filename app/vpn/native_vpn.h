#pragma once
// The facade the rest of the app calls for every VPN action and every service call: all of
// them go to the one engine process of the app.

#include <QString>
#include <memory>
#include <optional>

#include "app/async/future.h"
#include "app/desktop/desktop_helper_client.h"
#include "app/model/json.h"
#include "app/model/node.h"
#include "app/services/http_response.h"

namespace quillon {

// Holds the app's single engine client; created on first use with the platform launcher.
class WindowsVpn {
 public:
  static async::Future<Json> invoke(QString method, std::optional<Json> arguments = std::nullopt);
  // Replaces the client (tests, or a launcher of another kind); none: back to the default.
  static void useClient(std::shared_ptr<DesktopHelperClient> client);

 private:
  static std::shared_ptr<DesktopHelperClient> _client;
};

class NativeVpn {
 public:
  static async::Future<Json> invoke(QString method, std::optional<Json> arguments = std::nullopt);
  // Connects the proxy tunnel to one server; refuses unencrypted servers before anything
  // is sent (FormatError).
  static async::Future<void> connect(Node node, bool killSwitch);
  static async::Future<Json> disconnect();
  // The engine's status object; {"state": "unavailable"} when the engine sends none.
  static async::Future<Json> status();
  // A service API call performed by the engine, answered as an HTTP response. Channel
  // failures arrive as ApiError values; an HTTP error status is a normal response.
  static async::Future<HttpResponse> control(QString path, QString method = QStringLiteral("GET"),
                                             std::optional<Json> body = std::nullopt,
                                             std::optional<QString> token = std::nullopt);
};

}  // namespace quillon
