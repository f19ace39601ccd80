/*
 * Walks the bytes one sequence at a time, rebuilding each code point from its lead and
 * continuation bytes. Decoding starts only after the whole input has passed. Empty input is valid.
 */
#include "app/model/utf8.h"

namespace quillon {

bool isStrictUtf8(QByteArrayView bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int length;
    char32_t min;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
      length = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input fails here, before the loop could read past it.
    if (n - i < length) return false;
    for (int k = 1; k < length; ++k) {
      unsigned char d = p[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The bytes C0 80 rebuild to 0, below the two-byte minimum 0x80, and are refused as overlong.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::optional<QString> decodeUtf8Strict(QByteArrayView bytes) {
  if (!isStrictUtf8(bytes)) return std::nullopt;
  return QString::fromUtf8(bytes);
}

}  // namespace quillon
