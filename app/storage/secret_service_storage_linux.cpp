/*
 * Bridges libsecret's callback API to futures. Each operation passes a heap copy of its promise as
 * the callback's user data; the callback collects the result, settles the promise and deletes the
 * copy. The copy shares its result with the promise whose future the caller holds, and it stays
 * valid for a callback that arrives after the time limit. available must have answered true before
 * the other operations are of use, since their callbacks depend on a running GLib loop.
 */
#include "app/storage/secret_service_storage_linux.h"

#include <libsecret/secret.h>

#include <QAbstractEventDispatcher>
#include <chrono>

#include "app/async/timeout.h"

namespace quillon {

namespace {

using namespace std::chrono_literals;

// Keyring calls may wait for the user to unlock it; beyond this the app moves on.
constexpr auto kKeyringLimit = 30s;

const SecretSchema* schema() {
  // The schema name takes part in matching because the flags are SECRET_SCHEMA_NONE, so changing
  // it would hide entries already stored. The entry with a null name ends the attribute list.
  static const SecretSchema s = {"online.quillon.Storage",
                                 SECRET_SCHEMA_NONE,
                                 {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

template <typename T>
void rejectWith(async::Promise<T>& p, GError* error, const char* what) {
  // The message is copied before the error is freed; this function takes ownership of error, and
  // callers must not touch it afterwards.
  std::string text = std::string(what) + ": " + (error ? error->message : "unknown failure");
  if (error) g_error_free(error);
  p.fail(StorageError(text));
}

void onLookup(GObject*, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<async::Promise<std::optional<QString>>*>(data);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(result, &error);
  if (error) {
    rejectWith(*p, error, "keyring lookup");
  } else if (!secret) {
    // No secret and no error means that nothing is stored under the key, which is an answer and
    // not a failure.
    p->resolve(std::nullopt);
  } else {
    // The text is copied into a QString before libsecret's buffer is released.
    p->resolve(QString::fromUtf8(secret));
    secret_password_free(secret);
  }
  delete p;
}

void onStore(GObject*, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<async::Promise<void>*>(data);
  GError* error = nullptr;
  if (!secret_password_store_finish(result, &error))
    rejectWith(*p, error, "keyring store");
  else
    p->resolve();
  delete p;
}

void onClear(GObject*, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<async::Promise<void>*>(data);
  GError* error = nullptr;
  secret_password_clear_finish(result, &error);  // false without error: nothing was stored
  if (error)
    rejectWith(*p, error, "keyring clear");
  else
    p->resolve();
  delete p;
}

// A lookup that reaches the keyring answers, found or not; one on a session bus where no
// keyring runs or can be started fails.
void onProbe(GObject*, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<async::Promise<bool>*>(data);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(result, &error);
  if (secret) secret_password_free(secret);
  // Whether the probe entry exists does not matter; the absence of an error proves that the
  // keyring replied.
  p->resolve(error == nullptr);
  if (error) g_error_free(error);
  delete p;
}

void onService(GObject*, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<async::Promise<bool>*>(data);
  GError* error = nullptr;
  SecretService* service = secret_service_get_finish(result, &error);
  if (error) g_error_free(error);
  if (!service) {
    // On this path no further callback follows, so the promise is deleted here; otherwise its
    // ownership passes on to onProbe.
    p->resolve(false);
    delete p;
    return;
  }
  g_object_unref(service);
  // The service object exists even when nobody serves its name: ask it once.
  secret_password_lookup(schema(), nullptr, onProbe, p, "key", "availability-probe", nullptr);
}

bool glibLoopRuns() {
  // Without a GLib-based dispatcher the callbacks would not arrive and each operation would just
  // run into its limit.
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  return dispatcher && dispatcher->inherits("QEventDispatcherGlib");
}

}  // namespace

async::Future<bool> SecretServiceStorage::available() {
  if (!glibLoopRuns() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return async::ready(false);
  async::Promise<bool> answer;
  secret_service_get(SECRET_SERVICE_NONE, nullptr, onService, new async::Promise<bool>(answer));
  async::Promise<bool> bounded;
  // A timeout or failure turns into false, so callers get a plain yes or no and need not handle an
  // error.
  async::withTimeout(answer.future(), 3s).then([bounded](const async::Future<bool>& f) mutable {
    bounded.resolve(!f.failed() && f.get());
  });
  return bounded.future();
}

async::Future<std::optional<QString>> SecretServiceStorage::read(QString key) {
  async::Promise<std::optional<QString>> p;
  // The temporary UTF-8 buffer lives until this call returns; libsecret copies the attributes
  // before then. The final nullptr ends the attribute list.
  secret_password_lookup(schema(), nullptr, onLookup, new async::Promise<std::optional<QString>>(p), "key",
                         key.toUtf8().constData(), nullptr);
  return async::withTimeout(p.future(), kKeyringLimit);
}

async::Future<void> SecretServiceStorage::write(QString key, QString value) {
  async::Promise<void> p;
  // The label is what keyring managers display; lookups go by the "key" attribute. Storing again
  // under the same key replaces the entry.
  const QByteArray label = QStringLiteral("Quillon: %1").arg(key).toUtf8();
  secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.toUtf8().constData(), nullptr,
                        onStore, new async::Promise<void>(p), "key", key.toUtf8().constData(), nullptr);
  // The limit ends the caller's wait but does not cancel the store, which may still take effect
  // later.
  return async::withTimeout(p.future(), kKeyringLimit);
}

async::Future<void> SecretServiceStorage::remove(QString key) {
  async::Promise<void> p;
  secret_password_clear(schema(), nullptr, onClear, new async::Promise<void>(p), "key", key.toUtf8().constData(),
                        nullptr);
  return async::withTimeout(p.future(), kKeyringLimit);
}

}  // namespace quillon
