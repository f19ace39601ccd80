#pragma once
// The devices dialog's own copy of the account's devices, the revocations that run and the
// error text. The revoke action is the caller's (DELETE "/devices/" + id).

#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>

#include "app/async/future.h"

namespace quillon {

class DevicesState : public QObject {
  Q_OBJECT
  // Rows: {id, title, subtitle, current, revoking}.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)

 public:
  using Revoke = std::function<async::Future<void>(QString id)>;
  // devices: objects with "id", "name", "current", "created_at" as the service sent them.
  DevicesState(QVariantList devices, Revoke revoke, QObject* parent = nullptr);
  ~DevicesState() override;

  Q_INVOKABLE void revokeDevice(const QString& id) { (void)revoke(id); }
  async::Future<void> revoke(QString id);

  QVariantList rows() const;
  QString errorText() const { return _error.value_or(QString()); }
  const QVariantList& devices() const { return _devices; }
  bool revoking(const QString& id) const { return _revoking.contains(id); }

 Q_SIGNALS:
  void changed();

 private:
  async::Future<void> _revoke(QString id);

  QVariantList _devices;
  Revoke _revokeAction;
  QSet<QString> _revoking;
  std::optional<QString> _error;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// "Вход: " + the sign-in time of "created_at" (a number: milliseconds since the epoch; else
// a date text) in local time; "дата неизвестна" when it cannot be read.
QString signInLabel(const QVariant& createdAt);

}  // namespace quillon
