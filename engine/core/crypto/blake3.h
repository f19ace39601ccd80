#pragma once
// BLAKE3: the plain hash, the keyed hash and key derivation, each with output of any length.
// Key derivation takes its context as bytes: VLESS encryption derives keys under contexts that
// are IVs, public keys and record bytes, not text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillon::core::crypto {

inline constexpr std::size_t kBlake3KeySize = 32;
inline constexpr std::size_t kBlake3OutSize = 32;

class Blake3 {
 public:
  static Blake3 plain();
  static Blake3 keyed(std::span<const unsigned char, kBlake3KeySize> key);
  // The key-material hasher of derive_key under `context`.
  static Blake3 deriving(std::span<const unsigned char> context);

  void update(std::span<const unsigned char> data);
  // The first out.size() bytes of the output; the hasher stays usable and may take more input.
  void finalize(std::span<unsigned char> out) const;

 private:
  static constexpr std::size_t kBlockSize = 64;
  static constexpr std::size_t kChunkSize = 1024;
  Blake3(const std::array<std::uint32_t, 8>& key, std::uint32_t flags);
  void compressBlock();
  void pushChunk(const std::array<std::uint32_t, 8>& cv);

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  // The chunk being filled.
  std::array<std::uint32_t, 8> chunkCv_;
  std::uint64_t chunkCounter_ = 0;
  std::array<unsigned char, kBlockSize> block_{};
  std::size_t blockLen_ = 0;
  std::size_t blocksCompressed_ = 0;
  // Chaining values of complete subtrees, one per set bit of the chunk count (at most 54).
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::size_t stackLen_ = 0;
};

std::array<unsigned char, kBlake3OutSize> blake3(std::span<const unsigned char> data);
std::array<unsigned char, kBlake3OutSize> blake3Keyed(std::span<const unsigned char, kBlake3KeySize> key,
                                                      std::span<const unsigned char> data);
// derive_key(context, material) into out (any length; 32 bytes is the usual key).
void blake3DeriveKey(std::span<const unsigned char> context, std::span<const unsigned char> material,
                     std::span<unsigned char> out);

}  // namespace quillon::core::crypto
