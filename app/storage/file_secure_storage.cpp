/*
 * Adapts the synchronous file store to the future-based storage interface. Each method does its
 * work before returning and hands back a future that is already settled; an exception from the
 * store is caught and becomes that future's failure, so callers meet errors in one place.
 */
#include "app/storage/file_secure_storage.h"

#include <QStandardPaths>

namespace quillon {

QString FileSecureStorage::defaultPath() {
  // GenericConfigLocation carries no application name, hence the explicit "quillon" directory.
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/quillon/storage.json");
}

// The file is small and local; each call finishes at once and reports through its future.
async::Future<std::optional<QString>> FileSecureStorage::read(QString key) {
  try {
    return async::ready(_store.get(key));
  } catch (...) {
    async::Promise<std::optional<QString>> p;
    p.reject(std::current_exception());
    return p.future();
  }
}

async::Future<void> FileSecureStorage::write(QString key, QString value) {
  async::Promise<void> p;
  try {
    _store.set(key, value);
    p.resolve();
  } catch (...) {
    p.reject(std::current_exception());
  }
  return p.future();
}

async::Future<void> FileSecureStorage::remove(QString key) {
  async::Promise<void> p;
  try {
    _store.erase(key);
    p.resolve();
  } catch (...) {
    p.reject(std::current_exception());
  }
  return p.future();
}

}  // namespace quillon
