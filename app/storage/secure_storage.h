#pragma once
// Per-user key-value storage for the app's settings and session: texts under keys such
// as "session" or "installation-id". Values survive app restarts for the same user.

#include <QString>
#include <memory>
#include <optional>

#include "app/async/future.h"

namespace quillon {

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  virtual async::Future<std::optional<QString>> read(QString key) = 0;
  virtual async::Future<void> write(QString key, QString value) = 0;
  virtual async::Future<void> remove(QString key) = 0;
};

// A failure of the storage itself (disk full, keyring refused).
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The user's storage on this machine: the desktop keyring (Secret Service) when one
// answers, else a private file under the user's configuration directory.
std::shared_ptr<SecureStorage> platformStorage();

}  // namespace quillon
