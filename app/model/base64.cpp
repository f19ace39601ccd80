/*
 * Converts Base64 both ways; the lenient decoder rewrites its input to the padded standard form
 * and leaves validation to the strict one.
 */
#include "app/model/base64.h"

namespace quillon {

std::optional<QByteArray> decodeBase64Strict(const QByteArray& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto result = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return std::move(result.decoded);
}

std::optional<QByteArray> decodeBase64Lenient(const QString& text) {
  // Three spare bytes hold the most padding the loop below can add.
  QByteArray compact(text.size() + 3, Qt::Uninitialized);
  qsizetype n = 0;
  for (QChar c : text) {
    if (c.isSpace()) continue;
    // Tested before narrowing to char, which could turn U+0141 into a valid "A".
    if (c.unicode() > 0x7F) return std::nullopt;
    char a = char(c.unicode());
    if (a == '-') a = '+';
    if (a == '_') a = '/';
    compact[n++] = a;
  }
  while (n % 4 != 0) compact[n++] = '=';
  compact.truncate(n);
  return decodeBase64Strict(compact);
}

QString base64UrlNoPadding(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace quillon
