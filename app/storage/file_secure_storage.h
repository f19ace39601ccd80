#pragma once
// The storage as a private file: for machines without a desktop keyring.

#include "app/storage/file_key_value_store.h"
#include "app/storage/secure_storage.h"

namespace quillon {

class FileSecureStorage : public SecureStorage {
 public:
  explicit FileSecureStorage(QString path) : _store(std::move(path)) {}

  // "<config dir>/quillon/storage.json", the config dir as XDG says ($XDG_CONFIG_HOME or
  // ~/.config).
  static QString defaultPath();

  async::Future<std::optional<QString>> read(QString key) override;
  async::Future<void> write(QString key, QString value) override;
  async::Future<void> remove(QString key) override;

 private:
  FileKeyValueStore _store;
};

}  // namespace quillon
