// BLAKE3 after its specification: a 7-round compression of 64-byte blocks, chunks of 1024
// bytes chained through it, and a binary tree of chunk chaining values whose root output is
// extendable (each 64-byte output block is the root compression with its own counter).

#include "core/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace quillon::core::crypto {
namespace {

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint32_t kChunkStart = 1 << 0;
constexpr std::uint32_t kChunkEnd = 1 << 1;
constexpr std::uint32_t kParent = 1 << 2;
constexpr std::uint32_t kRoot = 1 << 3;
constexpr std::uint32_t kKeyedHash = 1 << 4;
constexpr std::uint32_t kDeriveKeyContext = 1 << 5;
constexpr std::uint32_t kDeriveKeyMaterial = 1 << 6;

// Message word order of each round: the schedule is the permutation applied round after round.
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::array<std::uint8_t, 16> perm = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  return s;
}();

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(Words16& v, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

Words16 compress(const Words8& cv, const Words16& m, std::uint64_t counter, std::uint32_t blockLen,
                 std::uint32_t flags) {
  Words16 v = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
               kIv[0], kIv[1], kIv[2], kIv[3], static_cast<std::uint32_t>(counter),
               static_cast<std::uint32_t>(counter >> 32), blockLen, flags};
  // Unrolled, the schedule's indexes become constants and the state stays in registers.
#pragma GCC unroll 7
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) {
    v[i] ^= v[i + 8];
    v[i + 8] ^= cv[i];
  }
  return v;
}

Words8 first8(const Words16& w) {
  Words8 r;
  std::copy_n(w.begin(), 8, r.begin());
  return r;
}

Words16 wordsOf(const unsigned char* block) {
  Words16 m;
  for (int i = 0; i < 16; ++i)
    m[i] = static_cast<std::uint32_t>(block[4 * i]) | (static_cast<std::uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(block[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(block[4 * i + 3]) << 24);
  return m;
}

Words8 keyWords(const unsigned char* key) {
  Words8 k;
  for (int i = 0; i < 8; ++i)
    k[i] = static_cast<std::uint32_t>(key[4 * i]) | (static_cast<std::uint32_t>(key[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(key[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(key[4 * i + 3]) << 24);
  return k;
}

// A compression not yet run: either a chunk's last block or a parent node; it yields a
// chaining value, or as the root any number of output bytes.
struct Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t blockLen;
  std::uint32_t flags;

  Words8 chainingValue() const { return first8(compress(cv, block, counter, blockLen, flags)); }

  void rootBytes(std::span<unsigned char> out) const {
    std::uint64_t blockCounter = 0;
    for (std::size_t pos = 0; pos < out.size(); ++blockCounter) {
      const Words16 w = compress(cv, block, blockCounter, blockLen, flags | kRoot);
      for (int i = 0; i < 16 && pos < out.size(); ++i)
        for (int b = 0; b < 4 && pos < out.size(); ++b) out[pos++] = static_cast<unsigned char>(w[i] >> (8 * b));
    }
  }
};

Output parentOutput(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  Words16 block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Output{key, block, 0, 64, flags | kParent};
}

}  // namespace

Blake3::Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags)
    : key_(key), flags_(flags), chunkCv_(key) {}

Blake3 Blake3::plain() { return Blake3(kIv, 0); }

Blake3 Blake3::keyed(std::span<const unsigned char, kBlake3KeySize> key) {
  return Blake3(keyWords(key.data()), kKeyedHash);
}

Blake3 Blake3::deriving(std::span<const unsigned char> context) {
  Blake3 contextHasher(kIv, kDeriveKeyContext);
  contextHasher.update(context);
  unsigned char contextKey[kBlake3KeySize];
  contextHasher.finalize(contextKey);
  return Blake3(keyWords(contextKey), kDeriveKeyMaterial);
}

void Blake3::compressBlock() {
  const std::uint32_t start = blocksCompressed_ == 0 ? kChunkStart : 0;
  chunkCv_ = first8(compress(chunkCv_, wordsOf(block_.data()), chunkCounter_, kBlockSize, flags_ | start));
  ++blocksCompressed_;
  block_.fill(0);
  blockLen_ = 0;
}

// Merges complete subtrees: after chunk number n (counting from 1), as many merges as n has
// trailing zero bits.
void Blake3::pushChunk(const std::array<std::uint32_t, 8>& chunkCv) {
  Words8 cv = chunkCv;
  std::uint64_t total = chunkCounter_ + 1;
  while ((total & 1) == 0) {
    cv = parentOutput(stack_[--stackLen_], cv, key_, flags_).chainingValue();
    total >>= 1;
  }
  stack_[stackLen_++] = cv;
}

void Blake3::update(std::span<const unsigned char> data) {
  while (!data.empty()) {
    if (blocksCompressed_ * kBlockSize + blockLen_ == kChunkSize) {
      // The chunk is full and more input follows, so it is not the root: close it.
      const std::uint32_t start = blocksCompressed_ == 0 ? kChunkStart : 0;
      Output out{chunkCv_, wordsOf(block_.data()), chunkCounter_, static_cast<std::uint32_t>(blockLen_),
                 flags_ | start | kChunkEnd};
      pushChunk(out.chainingValue());
      ++chunkCounter_;
      chunkCv_ = key_;
      block_.fill(0);
      blockLen_ = 0;
      blocksCompressed_ = 0;
    }
    // The last block of a chunk is kept back: it is compressed with the end flag once known.
    if (blockLen_ == kBlockSize) compressBlock();
    const std::size_t take = std::min(kBlockSize - blockLen_, data.size());
    std::memcpy(block_.data() + blockLen_, data.data(), take);
    blockLen_ += take;
    data = data.subspan(take);
  }
}

void Blake3::finalize(std::span<unsigned char> out) const {
  const std::uint32_t start = blocksCompressed_ == 0 ? kChunkStart : 0;
  Output output{chunkCv_, wordsOf(block_.data()), chunkCounter_, static_cast<std::uint32_t>(blockLen_),
                flags_ | start | kChunkEnd};
  for (std::size_t remaining = stackLen_; remaining > 0;)
    output = parentOutput(stack_[--remaining], output.chainingValue(), key_, flags_);
  output.rootBytes(out);
}

std::array<unsigned char, kBlake3OutSize> blake3(std::span<const unsigned char> data) {
  Blake3 h = Blake3::plain();
  h.update(data);
  std::array<unsigned char, kBlake3OutSize> out;
  h.finalize(out);
  return out;
}

std::array<unsigned char, kBlake3OutSize> blake3Keyed(std::span<const unsigned char, kBlake3KeySize> key,
                                                      std::span<const unsigned char> data) {
  Blake3 h = Blake3::keyed(key);
  h.update(data);
  std::array<unsigned char, kBlake3OutSize> out;
  h.finalize(out);
  return out;
}

void blake3DeriveKey(std::span<const unsigned char> context, std::span<const unsigned char> material,
                     std::span<unsigned char> out) {
  Blake3 h = Blake3::deriving(context);
  h.update(material);
  h.finalize(out);
}

}  // namespace quillon::core::crypto
