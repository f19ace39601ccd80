#include "app/account/device_name.h"

#include <QFile>

namespace quillon {

namespace {

// os-release values are shell words: quoted with ' or ", or unquoted with \ escapes.
QString unquote(QStringView value) {
  QString out;
  QChar quote;
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value[i];
    if (quote.isNull() && (c == u'"' || c == u'\'')) {
      quote = c;
    } else if (!quote.isNull() && c == quote) {
      quote = QChar();
    } else if (c == u'\\' && quote != u'\'' && i + 1 < value.size()) {
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

QString prettyOsName(const QString& osRelease) {
  QString found;
  for (const QString& line : osRelease.split(u'\n')) {
    const QString trimmed = line.trimmed();
    if (!trimmed.startsWith(QStringLiteral("PRETTY_NAME="))) continue;
    found = unquote(QStringView(trimmed).mid(12)).simplified();
  }
  // A name is one line of printable text; anything else is not shown to the service.
  for (const QChar c : found)
    if (!c.isPrint()) return {};
  return found.left(100);
}

QString deviceName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString name = prettyOsName(QString::fromUtf8(file.read(64 * 1024)));
    if (!name.isEmpty()) return QStringLiteral("Quillon ") + name;
  }
  return QStringLiteral("Quillon linux");
}

}  // namespace quillon
