#pragma once
// Keys of VLESS encryption: unpadded URL-safe base64 only, nothing else let through.

#include "base/base64url.h"

namespace quillon::core::encryption {

inline std::optional<std::vector<unsigned char>> decodeBase64Url(std::string_view text) {
  return quillon::decodeBase64Url(text);
}

}  // namespace quillon::core::encryption
