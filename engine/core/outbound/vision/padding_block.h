#pragma once
// The Vision padding block: [user id, first block of a direction only][command][content
// length:2][padding length:2][content][padding], and how long its padding is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/config/config.h"

namespace quillon::core::vision {

inline constexpr std::size_t kUserIdSize = 16;
inline constexpr std::size_t kBlockHeaderSize = 5;
// A block, user id included, never exceeds this; the peer reads in buffers of this size.
inline constexpr std::size_t kMaxBlockSize = 8192;
inline constexpr std::size_t kMaxBlockContent = kMaxBlockSize - kUserIdSize - kBlockHeaderSize;

enum class Command : unsigned char { paddingContinue = 0, paddingEnd = 1, paddingDirect = 2 };

// The four padding parameters ("testseed"): below seed[0] content bytes long padding is
// seed[2] - content + [0, seed[1]); otherwise [0, seed[3]).
using Testseed = std::array<std::uint32_t, 4>;
inline constexpr Testseed kDefaultTestseed{900, 500, 900, 256};

// A uniform number in [0, bound), 0 when bound is 0.
using RandomBelow = std::function<std::uint32_t(std::uint32_t bound)>;
RandomBelow defaultRandom();

std::size_t paddingLength(std::size_t content, bool longPadding, const Testseed& seed, const RandomBelow& random);

// Appends one block; `userId` is null for every block but a direction's first.
void appendBlock(std::vector<unsigned char>& out, const UserId* userId, Command command,
                 std::span<const unsigned char> content, std::size_t padding);

// Cuts inner bytes into pieces of at most kMaxBlockContent - 1, at the start of the last TLS
// application-data record that fits where there is one, else at 4096.
std::vector<std::span<const unsigned char>> splitForBlocks(std::span<const unsigned char> bytes);

// Whether the bytes are one or more whole TLS application-data records and nothing else.
bool wholeAppDataRecords(std::span<const unsigned char> bytes);

inline bool startsAppData(std::span<const unsigned char> b) {
  return b.size() >= 3 && b[0] == 0x17 && b[1] == 0x03 && b[2] == 0x03;
}

}  // namespace quillon::core::vision
