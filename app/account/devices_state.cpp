/*
 * Keeps a private list of devices and turns it into display rows, while revocations run against
 * the caller's action. Each running id sits in a set that marks its row and refuses a second
 * request for it; different ids may run side by side. A device leaves the list once its revocation
 * succeeds, and a failure keeps it and sets the error.
 */
#include "app/account/devices_state.h"

#include <QDateTime>
#include <cmath>

#include "app/access_presentation.h"
#include "app/model/date_time.h"

namespace quillon {

namespace {

QString idOf(const QVariant& device) {
  const QVariant id = device.toMap().value(QStringLiteral("id"));
  // Ids are texts; a number is taken as its digits.
  if (id.typeId() == QMetaType::QString) return id.toString();
  // A bool converts to an integer too, so it is excluded by type: true must not become the id "1".
  if (id.canConvert<qlonglong>() && id.typeId() != QMetaType::Bool && id.isValid()) return QString::number(id.toLongLong());
  return {};
}

}  // namespace

QString signInLabel(const QVariant& createdAt) {
  std::optional<DateTime> when;
  const int type = createdAt.typeId();
  if (type == QMetaType::Double || type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt ||
      type == QMetaType::ULongLong) {
    // The bound also protects the conversion to microseconds: 8.64e15 ms times 1000 is 8.64e18,
    // still below the int64 limit of about 9.22e18.
    const double ms = createdAt.toDouble();
    // Beyond what a date can hold is not a time of sign-in.
    if (std::isfinite(ms) && std::abs(ms) < 8.64e15) when = DateTime{int64_t(ms) * 1000};
  } else if (type == QMetaType::QString) {
    when = parseIso8601(createdAt.toString());
  }
  return QStringLiteral("Вход: ") + (when ? dateTimeLabel(*when) : QStringLiteral("дата неизвестна"));
}

DevicesState::DevicesState(QVariantList devices, Revoke revoke, QObject* parent)
    : QObject(parent), _devices(std::move(devices)), _revokeAction(std::move(revoke)) {}

DevicesState::~DevicesState() { *_alive = false; }

QVariantList DevicesState::rows() const {
  QVariantList out;
  for (const QVariant& d : _devices) {
    const QVariantMap m = d.toMap();
    // An unreadable id gives an empty string, which revoke ignores.
    const QString id = idOf(d);
    const QVariant name = m.value(QStringLiteral("name"));
    const bool current = m.value(QStringLiteral("current")).typeId() == QMetaType::Bool && m.value(QStringLiteral("current")).toBool();
    const QString title = name.typeId() == QMetaType::QString && !name.toString().isEmpty() ? name.toString() : QStringLiteral("Quillon");
    out.push_back(QVariantMap{{QStringLiteral("id"), id},
                              {QStringLiteral("title"), title},
                              {QStringLiteral("subtitle"), current ? QStringLiteral("Это устройство")
                                                                   : signInLabel(m.value(QStringLiteral("created_at")))},
                              {QStringLiteral("current"), current},
                              {QStringLiteral("revoking"), _revoking.contains(id)}});
  }
  return out;
}

async::Future<void> DevicesState::revoke(QString id) {
  if (id.isEmpty() || _revoking.contains(id)) return async::ready();
  return _revoke(std::move(id));
}

async::Future<void> DevicesState::_revoke(QString id) {
  // The owner may be destroyed while the action runs; the shared flag survives it and is tested
  // before members are used again.
  const auto alive = _alive;
  _revoking.insert(id);
  _error.reset();
  Q_EMIT changed();
  try {
    const async::Future<void> done = _revokeAction(id);
    co_await done;
    if (!*alive) co_return;
    // Filters the list as it is now, not as it was before the await, so a revocation that finished
    // meanwhile isn't undone.
    QVariantList kept;
    for (const QVariant& d : _devices)
      if (idOf(d) != id) kept.push_back(d);
    _devices = std::move(kept);
  } catch (...) {
    if (!*alive) co_return;
    _error = QStringLiteral("Не удалось выполнить выход. Повторите попытку.");
  }
  // Reached after success and failure alike, which lets a failed id be tried again.
  _revoking.remove(id);
  Q_EMIT changed();
}

}  // namespace quillon
