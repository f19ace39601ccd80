// ClientApi's cache of the account's WireGuard profiles: the last "/wireguard" list and the
// configurations fetched for them, so that an account profile can be shown and connected
// while the service cannot be reached. It belongs to one device session; another session
// never reads it.

#include "app/api/client_api.h"
#include "app/errors/errors.h"
#include "app/wireguard/wireguard_config.h"

namespace quillon {
namespace {

constexpr char kCacheKey[] = "wireguard-account-v1";

// Gives numeric and textual identifiers one form, so that 42 and "42" compare equal. Any other
// type, fractions included, yields none and matches no profile.
std::optional<QString> idText(const Json& value) {
  if (value.is_string()) return fromUtf8(value.get<std::string>());
  if (value.is_number_integer()) return QString::number(value.get<long long>());
  return std::nullopt;
}

// Accepts 1 to 18 digits without a leading zero: "42" passes, "042" and "0" do not. Each number
// thus has one spelling as a key of the cache, and 18 digits still fit a signed 64-bit integer.
bool canonicalProfileId(const QString& id) {
  if (id.isEmpty() || id.size() > 18 || id[0] == u'0') return false;
  for (QChar c : id)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// The decoded cache when it is an object of this device's, else none.
std::optional<Json> ownCache(const std::optional<QString>& text, const QString& device) {
  if (!text) return std::nullopt;
  std::optional<Json> cache = parseJson(text->toStdString());
  // A missing owner compares unequal as well, so a cache without one is ignored like that of
  // another device.
  if (!cache || !cache->is_object() || textMember(*cache, "owner") != device) return std::nullopt;
  return cache;
}

}  // namespace

async::Future<std::optional<Json>> ClientApi::wireGuardCache() {
  // The session is copied because the current one may change during the waits below; the copy is
  // what the later check compares.
  const Session session = _session;
  const std::optional<QString> device = session ? textMember(*session, "device_id") : std::nullopt;
  if (!device) co_return std::nullopt;
  // An empty task goes through the same _write as the cache's updates and is awaited first, so
  // that the read follows updates already under way.
  const async::Future<void> written = _write([] { return async::ready(); });
  co_await written;
  const async::Future<std::optional<QString>> read = _storage->read(QString::fromLatin1(kCacheKey));
  const std::optional<QString> text = co_await read;
  // Checked again after the waits, so a session that has ended meanwhile gets nothing.
  if (!isCurrentDeviceSession(session) || !text) co_return std::nullopt;
  co_return ownCache(text, *device);
}

async::Future<void> ClientApi::cacheWireGuard(Session session, std::optional<QString> configuration,
                                              std::optional<QString> profileId, std::optional<Json> profiles,
                                              bool requireListedProfile) {
  // Captures copies of the arguments, since the task may run after this call has returned.
  return _write([=, this] {
    return _writeWireGuardCache(session, configuration, profileId, profiles, requireListedProfile);
  });
}

async::Future<void> ClientApi::_writeWireGuardCache(Session session, std::optional<QString> configuration,
                                                    std::optional<QString> profileId, std::optional<Json> profiles,
                                                    bool requireListedProfile) {
  const std::optional<QString> device = session ? textMember(*session, "device_id") : std::nullopt;
  if (!isCurrentDeviceSession(session) || !device) co_return;
  const async::Future<std::optional<QString>> read = _storage->read(QString::fromLatin1(kCacheKey));
  const std::optional<QString> text = co_await read;
  // A missing, unreadable or foreign cache is replaced by a new one that holds just the owner.
  // Otherwise the old object is the base, so fields this call does not set survive.
  Json cache = ownCache(text, *device).value_or(Json{{"owner", toUtf8(*device)}});
  Json configurations = cache.value("configurations", Json::object());
  if (!configurations.is_object()) configurations = Json::object();
  if (profiles) {
    cache["profiles"] = *profiles;
    // A new list also prunes the configurations: with 7 and 9 stored and a list that has only 7 as
    // "available", 9 is dropped. A list that is not an array drops them all.
    Json kept = Json::object();
    for (const auto& [id, value] : configurations.items()) {
      bool listed = false;
      for (const Json& p : profiles->is_array() ? *profiles : Json::array())
        listed = listed || (p.is_object() && idText(p.value("id", Json())) == fromUtf8(id) && p.value("state", "") == "available");
      if (listed) kept[id] = value;
    }
    configurations = kept;
  }
  // Both values are needed to store a configuration; with either one absent only the list and the
  // pruning take effect.
  if (profileId && configuration) {
    if (!canonicalProfileId(*profileId) || configuration->size() > kWireGuardConfigMaxBytes)
      throw FormatError(QStringLiteral("Некорректная конфигурация WireGuard."));
    if (requireListedProfile) {
      // A configuration fetched for a profile the list no longer offers is not kept.
      bool usable = false;
      // Reads the list from the cache object, which already holds the one passed in this call, if
      // any, so the newest list decides.
      const Json listed = cache.value("profiles", Json::array());
      for (const Json& p : listed.is_array() ? listed : Json::array()) {
        if (!p.is_object() || idText(p.value("id", Json())) != *profileId || p.value("state", "") != "available") continue;
        const Json ownership = p.value("ownership", Json::object());
        // An available profile is still refused while its ownership state is "busy"; absent
        // ownership does not stand in the way.
        usable = !(ownership.is_object() && ownership.value("state", "") == "busy");
      }
      // Returns before the write, so the stored cache stays as it was.
      if (!usable) co_return;
    }
    configurations[toUtf8(*profileId)] = toUtf8(*configuration);
  }
  cache["configurations"] = configurations;
  // The read above may have suspended, so the session is checked once more right before writing.
  // Without this, data of an ended session could replace the cache of its successor.
  if (!isCurrentDeviceSession(session)) co_return;
  const async::Future<void> written = _storage->write(QString::fromLatin1(kCacheKey), fromUtf8(cache.dump()));
  co_await written;
}

}  // namespace quillon
