#pragma once
// The app's only client of the service's JSON API: every call goes through the engine;
// the session of this device is kept, renewed on 401 and stored.

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/async/future.h"
#include "app/async/write_chain.h"
#include "app/model/json.h"
#include "app/services/http_response.h"
#include "app/storage/secure_storage.h"

namespace quillon {

// One service call as the engine performs it (NativeVpn::control in the app).
using ControlCall = std::function<async::Future<HttpResponse>(QString path, QString method, std::optional<Json> body,
                                                              std::optional<QString> token)>;

// A session object exactly as the service sent it. Compared by identity: a session that
// was replaced is another object even when its members are equal.
using Session = std::shared_ptr<const Json>;

class ClientApi {
 public:
  explicit ClientApi(std::shared_ptr<SecureStorage> storage, ControlCall control = defaultControl());

  // The response object of a call; failures are ApiError values, or the channel's own
  // failures (time-out, start failure) unchanged.
  async::Future<Json> request(QString path, QString method = QStringLiteral("GET"), std::optional<Json> body = std::nullopt,
                              bool authenticated = false, bool retry = true);

  async::Future<void> save(Json session);
  async::Future<void> clear();
  async::Future<void> load();
  async::Future<void> logout();
  async::Future<QString> installationId();
  bool isCurrentDeviceSession(const Session& session) const;

  const Session& session() const { return _session; }

  // The account's WireGuard profiles and configurations kept for offline use, only for the
  // session's own device (app/wireguard/wireguard_cache.cpp).
  async::Future<std::optional<Json>> wireGuardCache();
  async::Future<void> cacheWireGuard(Session session, std::optional<QString> configuration,
                                     std::optional<QString> profileId, std::optional<Json> profiles,
                                     bool requireListedProfile = false);

  // Run when the service reports this device's session revoked or expired.
  std::function<async::Future<void>()> onRevoked;

  async::Future<void> _refresh();
  template <typename Action>
  auto _write(Action action) {
    return _writes.run(std::move(action));
  }
  async::Future<QString> _loadInstallation();
  async::Future<void> _writeWireGuardCache(Session session, std::optional<QString> configuration,
                                           std::optional<QString> profileId, std::optional<Json> profiles,
                                           bool requireListedProfile);

  static ControlCall defaultControl();

 private:
  async::Future<Json> afterUnauthorized(QString path, QString method, std::optional<Json> body, Session used,
                                        std::optional<QString> token);
  async::Future<void> awaitRefresh();
  async::Future<void> _save(Session fresh);
  async::Future<void> writeSession(Session fresh, std::optional<QString> previousDevice, int generation);
  async::Future<void> writePendingRefresh(Session expected, QString fingerprint, QString requestId);
  async::Future<void> dropPendingRefresh(Session expected);
  async::Future<void> removeSessionKeys();
  async::Future<Json> refreshedSession(Session s, QString requestId);
  async::Future<void> afterRefreshFailure(Session s, std::exception_ptr failure);

  std::shared_ptr<SecureStorage> _storage;
  ControlCall _control;
  std::optional<async::Future<QString>> _installation;
  Session _session;
  std::optional<async::Future<void>> _refreshing;
  async::WriteChain _writes;
  int _generation = 0;
};

}  // namespace quillon
