#pragma once
// Identifiers and fingerprints: URL-safe Base64 of 32 bytes, 43 characters.

#include <QString>

namespace quillon {

// 32 bytes from the system's secure random generator.
QString randomSecret();
// SHA-256 of the UTF-8 bytes of text.
QString digest(const QString& text);

}  // namespace quillon
