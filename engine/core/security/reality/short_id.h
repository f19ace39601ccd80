#pragma once
// The shortId of a REALITY client: up to 8 bytes written as hex, sent as 8 bytes with zeros
// after what was written, so that the server can match it against its list.

#include <array>
#include <string_view>

#include "base/result.h"

namespace quillon::core::reality {

inline constexpr std::size_t kShortIdSize = 8;
using ShortId = std::array<unsigned char, kShortIdSize>;

// "" → eight zero bytes; "aa1234" → aa 12 34 00 00 00 00 00. Refuses an odd length, more than
// 16 digits and anything that is not a hex digit (the text is not repeated: it authenticates).
Result<ShortId> parseShortId(std::string_view hex);

}  // namespace quillon::core::reality
