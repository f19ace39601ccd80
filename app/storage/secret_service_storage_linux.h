#pragma once
// The storage in the desktop keyring through the Secret Service (libsecret). Its
// callbacks arrive through GLib's default main context, which Qt's GLib event
// dispatcher runs; available() says whether this process has such a loop and a keyring.

#include "app/storage/secure_storage.h"

namespace quillon {

class SecretServiceStorage : public SecureStorage {
 public:
  // Completes with whether a keyring answered within a few seconds.
  static async::Future<bool> available();

  async::Future<std::optional<QString>> read(QString key) override;
  async::Future<void> write(QString key, QString value) override;
  async::Future<void> remove(QString key) override;
};

}  // namespace quillon
