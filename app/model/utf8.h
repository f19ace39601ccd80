#pragma once
// Strict UTF-8: a malformed, overlong or surrogate sequence is an error, never replaced.

#include <QByteArrayView>
#include <QString>
#include <optional>

namespace quillon {

bool isStrictUtf8(QByteArrayView bytes);
std::optional<QString> decodeUtf8Strict(QByteArrayView bytes);

}  // namespace quillon
