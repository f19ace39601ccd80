/*
 * Packs arguments into one line of compact JSON and reads such a line back. JSON escapes line
 * breaks inside texts, so the only raw line end is the final one, which the receiver can search
 * for.
 */
#include "shell/instance/hand_off_message.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace quillon::shell {

namespace {
// One argument as a JSON text, quotes included.
QByteArray jsonText(const QString& text) {
  const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
  // Strips the array's brackets: ["a"] is 5 bytes, and the 3 from index 1 are "a" with its quotes.
  return array.mid(1, array.size() - 2);
}
}  // namespace

QByteArray encodeHandOff(const QStringList& arguments) {
  QByteArray line("[");
  for (const QString& argument : arguments) {
    // The first argument that does not fit ends the loop, so what is sent is an unbroken run from
    // the start.
    const QByteArray item = jsonText(argument);
    // Room for the separator, the closing bracket and the line end.
    if (line.size() + item.size() + 3 > kMaxHandOffMessage) break;
    if (line.size() > 1) line.append(',');
    line.append(item);
  }
  return line.append("]\n");
}

std::optional<QStringList> decodeHandOff(const QByteArray& line) {
  if (line.size() > kMaxHandOffMessage) return std::nullopt;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  QStringList arguments;
  for (const QJsonValue& value : document.array()) {
    if (!value.isString()) return std::nullopt;
    arguments.append(value.toString());
  }
  return arguments;
}

}  // namespace quillon::shell
