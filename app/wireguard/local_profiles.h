#pragma once
// The WireGuard configurations the user added by hand, kept in the secure storage as the
// normalised text the parser produced, so that what is connected is what was checked.

#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "app/async/future.h"
#include "app/storage/secure_storage.h"

namespace quillon {

inline constexpr char kWireGuardLocalKey[] = "wireguard-local-v1";

struct LocalWireGuardProfile {
  QString id;  // the configuration's identifier
  QString name;
  QString configuration;
};

class LocalWireGuardProfiles {
 public:
  explicit LocalWireGuardProfiles(std::shared_ptr<SecureStorage> storage) : _storage(std::move(storage)) {}

  const std::vector<LocalWireGuardProfile>& profiles() const { return _profiles; }

  // Reads the stored list; a list that cannot be read fails and leaves the profiles as they were.
  async::Future<void> load();
  // Adds a configuration (the parser's text on failure, "Эта конфигурация уже добавлена." for
  // one that is already here); named "Мой WireGuard" without a name.
  async::Future<LocalWireGuardProfile> import(QString text, std::optional<QString> name = std::nullopt);
  // A ".conf" file, named after it without the extension.
  async::Future<LocalWireGuardProfile> importFile(QString path);
  async::Future<void> remove(QString id);

 private:
  async::Future<void> _write();

  std::shared_ptr<SecureStorage> _storage;
  std::vector<LocalWireGuardProfile> _profiles;
};

}  // namespace quillon
