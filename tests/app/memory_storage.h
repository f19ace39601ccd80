/*
 * Keeps values in a public map that tests fill and inspect directly, and answers with futures that
 * are already complete or failed.
 */
#pragma once
// The secure storage as a map in memory, with failures to order.

#include <map>

#include "app/storage/secure_storage.h"

namespace quillon::testing {

class MemoryStorage : public SecureStorage {
 public:
  std::map<QString, QString> values;
  bool failReads = false;
  bool failWrites = false;
  int writes = 0;

  async::Future<std::optional<QString>> read(QString key) override {
    if (failReads) return async::failure<std::optional<QString>>(StorageError("read refused"));
    const auto it = values.find(key);
    // A missing key is a successful read of nothing, not a failure.
    return async::ready(it == values.end() ? std::optional<QString>() : std::optional<QString>(it->second));
  }
  async::Future<void> write(QString key, QString value) override {
    // Counts attempts, so a refused write is included.
    ++writes;
    if (failWrites) return async::failure<void>(StorageError("write refused"));
    values[key] = value;
    return async::ready();
  }
  // Neither counted as a write nor affected by the failure flags.
  async::Future<void> remove(QString key) override {
    values.erase(key);
    return async::ready();
  }
};

}  // namespace quillon::testing
