/*
 * Keeps the user's own WireGuard configurations in memory and mirrors them to the secure storage
 * as one JSON array. An import from a file is reduced to an import from text, which parses,
 * refuses duplicates, appends and then saves. Each change rewrites the whole list, so load should
 * come before the first change, or the stored entries would be overwritten.
 */
#include "app/wireguard/local_profiles.h"

#include <QFile>
#include <QFileInfo>

#include "app/errors/errors.h"
#include "app/model/json.h"
#include "app/model/utf8.h"
#include "app/wireguard/wireguard_config.h"

namespace quillon {

async::Future<void> LocalWireGuardProfiles::load() {
  const async::Future<std::optional<QString>> read = _storage->read(QString::fromLatin1(kWireGuardLocalKey));
  const std::optional<QString> text = co_await read;
  // Nothing stored is not an error, and the profiles in memory stay as they are.
  if (!text) co_return;
  const std::optional<Json> list = parseJson(text->toStdString());
  if (!list || !list->is_array()) throw FormatError(QStringLiteral("Некорректный список конфигураций WireGuard."));
  // Records are gathered apart and moved in only after the last one has passed, so one bad record
  // rejects the list without leaving it half loaded.
  std::vector<LocalWireGuardProfile> loaded;
  for (const Json& record : *list) {
    const std::optional<QString> id = record.is_object() ? textMember(record, "id") : std::nullopt;
    const std::optional<QString> name = record.is_object() ? textMember(record, "name") : std::nullopt;
    const std::optional<QString> configuration = record.is_object() ? textMember(record, "configuration") : std::nullopt;
    if (!id || !name || !configuration) throw FormatError(QStringLiteral("Некорректный список конфигураций WireGuard."));
    loaded.push_back({*id, *name, *configuration});
  }
  _profiles = std::move(loaded);
}

async::Future<void> LocalWireGuardProfiles::_write() {
  Json list = Json::array();
  for (const LocalWireGuardProfile& p : _profiles)
    list.push_back({{"id", toUtf8(p.id)}, {"name", toUtf8(p.name)}, {"configuration", toUtf8(p.configuration)}});
  const async::Future<void> written = _storage->write(QString::fromLatin1(kWireGuardLocalKey), fromUtf8(list.dump()));
  co_await written;
}

async::Future<LocalWireGuardProfile> LocalWireGuardProfiles::import(QString text, std::optional<QString> name) {
  // Parsing throws before anything is changed. The identifier is compared rather than the text, so
  // a copy that differs only in comments or spacing is still found to be a duplicate.
  const WireGuardConfig config = WireGuardConfig::parse(text);
  for (const LocalWireGuardProfile& p : _profiles)
    if (p.id == config.id()) throw FormatError(QStringLiteral("Эта конфигурация уже добавлена."));
  // A name of spaces alone counts as no name, and "  Office " is stored as "Office".
  const QString shown = name && !name->trimmed().isEmpty() ? name->trimmed() : QStringLiteral("Мой WireGuard");
  LocalWireGuardProfile profile{config.id(), shown, config.configuration()};
  _profiles.push_back(profile);
  const async::Future<void> written = _write();
  co_await written;
  // The caller gets the profile only after the write has finished; a failed write throws instead.
  co_return profile;
}

async::Future<LocalWireGuardProfile> LocalWireGuardProfiles::importFile(QString path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw FormatError(QStringLiteral("Не удалось прочитать файл."));
  // One byte past the limit is enough to know the file is too large; nothing more is read.
  const QByteArray bytes = file.read(kWireGuardConfigMaxBytes + 1);
  if (bytes.size() > kWireGuardConfigMaxBytes) throw FormatError(QStringLiteral("Файл слишком большой."));
  // A binary or wrongly encoded file is not a configuration; its bytes are never guessed at.
  const std::optional<QString> text = decodeUtf8Strict(bytes);
  if (!text) throw FormatError(QStringLiteral("Некорректный формат .conf WireGuard."));
  QString name = QFileInfo(path).fileName();
  // Five is the length of ".conf", so "home.conf" becomes "home". A file called just ".conf"
  // leaves an empty name, for which import puts in the default.
  if (name.endsWith(QStringLiteral(".conf"))) name.chop(5);
  const async::Future<LocalWireGuardProfile> imported = import(*text, name);
  LocalWireGuardProfile profile = co_await imported;
  co_return profile;
}

async::Future<void> LocalWireGuardProfiles::remove(QString id) {
  // An unknown identifier removes nothing, yet the list is still written.
  std::erase_if(_profiles, [&](const LocalWireGuardProfile& p) { return p.id == id; });
  const async::Future<void> written = _write();
  co_await written;
}

}  // namespace quillon
