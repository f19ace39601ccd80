#pragma once
// Hex text to bytes and back, for test vectors and the Go peer's output.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::core::test {

std::vector<unsigned char> fromHex(std::string_view hex);
std::string toHex(std::span<const unsigned char> bytes);
// The whole file, or empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace quillon::core::test
