#pragma once
// Unpadded URL-safe base64, decoded leniently: the unused low bits of the last character may be
// set, as the reference's keys sometimes are.

#include <optional>
#include <string_view>
#include <vector>

namespace quillon::core::encryption {

std::optional<std::vector<unsigned char>> decodeBase64Url(std::string_view text);

}  // namespace quillon::core::encryption
