/*
 * Puts one storage object in front of two backends, the desktop keyring and a private file. The
 * first call starts the choice and stores its future; calls that arrive while the keyring is still
 * being probed wait on that same future, so they end up at the same backend.
 */
#include <memory>

#include "app/storage/file_secure_storage.h"
#include "app/storage/secret_service_storage_linux.h"

namespace quillon {

namespace {

// Chooses the backend once, at the first use, and hands every call to it.
class PlatformStorage : public SecureStorage {
 public:
  async::Future<std::optional<QString>> read(QString key) override { return readVia(backend(), key); }
  async::Future<void> write(QString key, QString value) override { return writeVia(backend(), key, value); }
  async::Future<void> remove(QString key) override { return removeVia(backend(), key); }

 private:
  using Backend = std::shared_ptr<SecureStorage>;

  async::Future<Backend> backend() {
    // Stored before the choice completes, which keeps a second early call from starting another
    // probe.
    if (!_backend) _backend = choose();
    return *_backend;
  }

  static async::Future<Backend> choose() {
    const async::Future<bool> answered = SecretServiceStorage::available();
    const bool keyring = co_await answered;
    if (keyring) co_return Backend(std::make_shared<SecretServiceStorage>());
    co_return Backend(std::make_shared<FileSecureStorage>(FileSecureStorage::defaultPath()));
  }

  // The helpers are static and take their arguments by value, so a suspended call does not depend
  // on the PlatformStorage object or the caller's strings. The local b keeps the backend alive
  // until its operation has finished.
  static async::Future<std::optional<QString>> readVia(async::Future<Backend> chosen, QString key) {
    Backend b = co_await chosen;
    const auto reading = b->read(key);
    auto value = co_await reading;
    co_return value;
  }
  static async::Future<void> writeVia(async::Future<Backend> chosen, QString key, QString value) {
    Backend b = co_await chosen;
    const async::Future<void> written = b->write(key, value);
    co_await written;
  }
  static async::Future<void> removeVia(async::Future<Backend> chosen, QString key) {
    Backend b = co_await chosen;
    const async::Future<void> removed = b->remove(key);
    co_await removed;
  }

  std::optional<async::Future<Backend>> _backend;
};

}  // namespace

// Each call makes a separate object with its own choice of backend and, for the file backend, its
// own in-memory copy; code that must see the same values has to share the pointer.
std::shared_ptr<SecureStorage> platformStorage() { return std::make_shared<PlatformStorage>(); }

}  // namespace quillon
