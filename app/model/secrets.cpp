/*
 * Makes random identifiers and text fingerprints in the same URL-safe form.
 */
#include "app/model/secrets.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include "app/model/base64.h"

namespace quillon {

QString randomSecret() {
  QByteArray bytes(32, Qt::Uninitialized);
  // The generator fills whole 32-bit words, so the size must stay a multiple of 4; 32 bytes are 8
  // words.
  QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(bytes.data()),
                                       reinterpret_cast<quint32*>(bytes.data() + bytes.size()));
  return base64UrlNoPadding(bytes);
}

QString digest(const QString& text) {
  return base64UrlNoPadding(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256));
}

}  // namespace quillon
