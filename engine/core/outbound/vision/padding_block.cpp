/*
 * Builds Vision padding blocks and cuts inner bytes into pieces that fit them. A writer splits its
 * bytes, asks for a padding length for each piece, then appends the block.
 */
#include "core/outbound/vision/padding_block.h"

#include <algorithm>
#include <memory>
#include <random>

namespace quillon::core::vision {

RandomBelow defaultRandom() {
  // Padding lengths only shape traffic; they need to be unpredictable to an observer, not secret.
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  // Copies of the returned function share one engine without a lock, so they must not run at the
  // same time on different threads.
  return [engine](std::uint32_t bound) -> std::uint32_t {
    if (bound == 0) return 0;
    return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(*engine);
  };
}

std::size_t paddingLength(std::size_t content, bool longPadding, const Testseed& seed, const RandomBelow& random) {
  // Signed, because the long formula can fall below zero with some seeds. With the default seed
  // and long padding, 100 content bytes get 800 to 1299 bytes of padding, while 900 get 0 to 255.
  std::int64_t p;
  if (content < seed[0] && longPadding)
    p = std::int64_t(random(seed[1])) + std::int64_t(seed[2]) - std::int64_t(content);
  else
    p = std::int64_t(random(seed[3]));
  // The user id is counted for every block, even where it is absent: 8000 content bytes leave room
  // for 171.
  std::int64_t room = std::int64_t(kMaxBlockSize) - std::int64_t(kUserIdSize + kBlockHeaderSize) - std::int64_t(content);
  return static_cast<std::size_t>(std::clamp<std::int64_t>(p, 0, std::max<std::int64_t>(room, 0)));
}

void appendBlock(std::vector<unsigned char>& out, const UserId* userId, Command command,
                 std::span<const unsigned char> content, std::size_t padding) {
  if (userId) out.insert(out.end(), userId->begin(), userId->end());
  out.push_back(static_cast<unsigned char>(command));
  out.push_back(static_cast<unsigned char>(content.size() >> 8));
  out.push_back(static_cast<unsigned char>(content.size()));
  out.push_back(static_cast<unsigned char>(padding >> 8));
  out.push_back(static_cast<unsigned char>(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding, 0);
}

std::vector<std::span<const unsigned char>> splitForBlocks(std::span<const unsigned char> bytes) {
  std::vector<std::span<const unsigned char>> pieces;
  while (bytes.size() >= kMaxBlockContent) {
    std::size_t cut = 0;
    // Searches backwards for the bytes 17 03 03, which may also occur by chance inside a record.
    // Offset 0 is not tried, as a cut there would take nothing.
    for (std::size_t i = kMaxBlockContent - 3; i > 0; --i) {
      if (startsAppData(bytes.subspan(i))) {
        cut = i;
        break;
      }
    }
    if (cut == 0) cut = 4096;
    pieces.push_back(bytes.first(cut));
    bytes = bytes.subspan(cut);
  }
  if (!bytes.empty()) pieces.push_back(bytes);
  return pieces;
}

bool wholeAppDataRecords(std::span<const unsigned char> b) {
  if (b.empty()) return false;
  std::size_t at = 0;
  while (at < b.size()) {
    if (b.size() - at < 5 || !startsAppData(b.subspan(at))) return false;
    at += 5 + ((std::size_t(b[at + 3]) << 8) | b[at + 4]);
  }
  // A last record claiming more bytes than are present pushes the position past the end, so this
  // fails.
  return at == b.size();
}

}  // namespace quillon::core::vision
