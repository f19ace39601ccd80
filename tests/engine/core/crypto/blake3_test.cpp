// BLAKE3 against the official test vectors (hash, keyed_hash, derive_key; 131 bytes of
// extended output each, inputs from 0 bytes to 100000 across every tree shape), fed in one
// piece and in awkward pieces.

#include "core/crypto/blake3.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "hex.h"

namespace quillon::core::crypto {
namespace {

using test::toHex;
using Bytes = std::vector<unsigned char>;

// The official vectors' input: bytes 0, 1, ..., 250, 0, 1, ...
Bytes vectorInput(std::size_t length) {
  Bytes b(length);
  for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<unsigned char>(i % 251);
  return b;
}

constexpr std::string_view kContext = "BLAKE3 2019-12-27 16:29:52 test vectors context";

struct Mode {
  const char* name;
  std::function<Blake3()> make;
};

class Blake3Vectors : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = test::readFile(std::string(QUILLON_CRYPTO_VECTORS) + "/blake3_test_vectors.json");
    ASSERT_FALSE(text.empty());
    doc_ = nlohmann::json::parse(text);
    const std::string key = doc_["key"];
    ASSERT_EQ(key.size(), kBlake3KeySize);
    key_.assign(key.begin(), key.end());
  }

  std::vector<Mode> modes() const {
    const Bytes key = key_;
    return {
        {"hash", [] { return Blake3::plain(); }},
        {"keyed_hash", [key] { return Blake3::keyed(std::span<const unsigned char, kBlake3KeySize>(key.data(), 32)); }},
        {"derive_key",
         [] {
           return Blake3::deriving(std::span(reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size()));
         }},
    };
  }

  nlohmann::json doc_;
  Bytes key_;
};

TEST_F(Blake3Vectors, ExtendedOutputInOnePiece) {
  ASSERT_EQ(doc_["cases"].size(), 22u);
  for (const auto& c : doc_["cases"]) {
    const Bytes input = vectorInput(c["input_len"].get<std::size_t>());
    for (const auto& mode : modes()) {
      SCOPED_TRACE(std::string(mode.name) + " of " + std::to_string(input.size()) + " bytes");
      const std::string expected = c[mode.name];
      Blake3 h = mode.make();
      h.update(input);
      Bytes out(expected.size() / 2);
      h.finalize(out);
      EXPECT_EQ(toHex(out), expected);
      // A shorter output is a prefix of the longer one.
      Bytes shortOut(32);
      h.finalize(shortOut);
      EXPECT_EQ(toHex(shortOut), expected.substr(0, 64));
    }
  }
}

// Pieces that end inside a block, on a block edge, on a chunk edge, and one byte at a time.
TEST_F(Blake3Vectors, InputInPieces) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1023},
                            std::size_t{1024}, std::size_t{1025}, std::size_t{4096}}) {
    for (const auto& c : doc_["cases"]) {
      const Bytes input = vectorInput(c["input_len"].get<std::size_t>());
      if (piece == 1 && input.size() > 20000) continue;  // keeps the test quick; shapes are covered below that
      for (const auto& mode : modes()) {
        SCOPED_TRACE(std::string(mode.name) + " of " + std::to_string(input.size()) + " bytes in pieces of " +
                     std::to_string(piece));
        const std::string expected = c[mode.name];
        Blake3 h = mode.make();
        for (std::size_t pos = 0; pos < input.size(); pos += piece)
          h.update(std::span(input).subspan(pos, std::min(piece, input.size() - pos)));
        h.update({});
        Bytes out(expected.size() / 2);
        h.finalize(out);
        ASSERT_EQ(toHex(out), expected);
      }
    }
  }
}

TEST_F(Blake3Vectors, OneShotHelpersAgree) {
  for (const auto& c : doc_["cases"]) {
    const Bytes input = vectorInput(c["input_len"].get<std::size_t>());
    SCOPED_TRACE(input.size());
    EXPECT_EQ(toHex(blake3(input)), c["hash"].get<std::string>().substr(0, 64));
    EXPECT_EQ(toHex(blake3Keyed(std::span<const unsigned char, 32>(key_.data(), 32), input)),
              c["keyed_hash"].get<std::string>().substr(0, 64));
    Bytes derived(32);
    blake3DeriveKey(std::span(reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size()), input, derived);
    EXPECT_EQ(toHex(derived), c["derive_key"].get<std::string>().substr(0, 64));
  }
}

// Contexts are bytes: zeros and high bytes inside a context count, and two contexts that differ
// in one byte derive different keys.
TEST(Blake3, BinaryContexts) {
  const Bytes material = {1, 2, 3};
  const Bytes contexts[] = {{}, {0}, {0, 0}, {0xff, 0x00, 0x80}, {0xff, 0x00, 0x81}, Bytes(1216, 0x5a)};
  std::vector<std::string> keys;
  for (const auto& ctx : contexts) {
    Bytes out(32);
    blake3DeriveKey(ctx, material, out);
    for (const auto& k : keys) EXPECT_NE(k, toHex(out));
    keys.push_back(toHex(out));
  }
}

}  // namespace
}  // namespace quillon::core::crypto
