// The client's encryption text: what is accepted, what each block means, and what is refused.
#include "core/outbound/encryption/encryption_config.h"

#include <gtest/gtest.h>

#include "core/crypto/mlkem768.h"
#include "core/crypto/x25519.h"
#include "base64url.h"
#include "core/outbound/encryption/base64url.h"

namespace quillon::core::encryption {
namespace {

using test::base64UrlEncode;

// The key is generated on the first call and kept, so every call in a run returns the same text.
const std::string& x25519Key() {
  static const std::string k = base64UrlEncode(crypto::x25519Generate().publicKey);
  return k;
}
// Kept like the X25519 key. Its 1184 bytes become 1579 characters of text.
const std::string& mlkemKey() {
  static const std::string k = base64UrlEncode(crypto::mlkem768GenerateKeyPair().encapsulationKey);
  return k;
}

TEST(EncryptionConfig, AcceptedTexts) {
  struct Case {
    std::string text;
    Appearance appearance;
    bool zeroRtt;
    std::size_t lengths, delays;
    // One flag per expected key, in the order of the text: true for ML-KEM-768, false for X25519.
    std::vector<bool> mlkem;
  };
  // Padding blocks alternate between lengths and delays, beginning with a length. The four blocks
  // of the last case give two of each, and a single block gives one length and no delay. With no
  // block the defaults apply: two lengths and one delay.
  const Case cases[] = {
      {"mlkem768x25519plus.native.0rtt." + x25519Key(), Appearance::native, true, 2, 1, {false}},
      {"mlkem768x25519plus.xorpub.1rtt." + mlkemKey(), Appearance::xorpub, false, 2, 1, {true}},
      {"mlkem768x25519plus.random.1rtt." + x25519Key() + "." + mlkemKey(), Appearance::random, false, 2, 1,
       {false, true}},
      {"mlkem768x25519plus.native.1rtt.100-35-35." + x25519Key(), Appearance::native, false, 1, 0, {false}},
      {"mlkem768x25519plus.native.1rtt.100-50-60.10-0-5.0-0-10.1-2-3." + x25519Key(), Appearance::native, false, 2, 2,
       {false}},
  };
  for (const auto& c : cases) {
    // The text is cut because an ML-KEM key would flood the trace; the method, appearance and mode
    // fit in the first 60 characters.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto config = parseEncryptionConfig(c.text);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->appearance, c.appearance);
    EXPECT_EQ(config->zeroRtt, c.zeroRtt);
    EXPECT_EQ(config->lengths.size(), c.lengths);
    EXPECT_EQ(config->delays.size(), c.delays);
    // Must stop on a mismatch, since the loop below indexes both lists by the same count.
    ASSERT_EQ(config->keys.size(), c.mlkem.size());
    for (std::size_t i = 0; i < c.mlkem.size(); ++i) {
      EXPECT_EQ(config->keys[i].mlkem, c.mlkem[i]);
      EXPECT_EQ(config->keys[i].bytes.size(), c.mlkem[i] ? 1184u : 32u);
    }
  }
  // The default padding, spelled out.
  auto config = parseEncryptionConfig("mlkem768x25519plus.native.0rtt." + x25519Key());
  ASSERT_TRUE(config);
  // A block reads probability-min-max, so the first default would be written 100-111-1111.
  EXPECT_EQ(config->lengths[0].probability, 100u);
  EXPECT_EQ(config->lengths[0].min, 111u);
  EXPECT_EQ(config->lengths[0].max, 1111u);
  EXPECT_EQ(config->delays[0].probability, 75u);
  EXPECT_EQ(config->delays[0].max, 111u);
  EXPECT_EQ(config->lengths[1].max, 3333u);
}

TEST(EncryptionConfig, RefusedTexts) {
  // Starting from a real key keeps the length right, so only the coefficient check can refuse it.
  std::vector<unsigned char> badMlKem = crypto::mlkem768GenerateKeyPair().encapsulationKey;
  badMlKem[0] = 0xff;
  badMlKem[1] |= 0x0f;  // first coefficient 4095, above q
  const std::string secret = x25519Key();
  // Each text departs from an accepted one in a single respect, which pins the refusal to that
  // rule. In the 16-bit case every maximum fits by itself; it is the lengths together, 65535 + 100
  // = 65635, that go over.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"other method", "mlkem1024.native.0rtt." + secret},
      {"unknown appearance", "mlkem768x25519plus.plain.0rtt." + secret},
      {"unknown rtt", "mlkem768x25519plus.native.2rtt." + secret},
      {"no key", "mlkem768x25519plus.native.0rtt"},
      {"no key after padding", "mlkem768x25519plus.native.0rtt.100-35-40"},
      {"key of 31 bytes", "mlkem768x25519plus.native.0rtt." + secret.substr(0, 41)},
      {"not base64url", "mlkem768x25519plus.native.0rtt." + std::string(43, '+')},
      {"ML-KEM key with a coefficient above q", "mlkem768x25519plus.native.0rtt." + base64UrlEncode(badMlKem)},
      {"first padding not certain", "mlkem768x25519plus.native.0rtt.99-35-40." + secret},
      {"first padding under 35 bytes", "mlkem768x25519plus.native.0rtt.100-34-40." + secret},
      {"padding min above max", "mlkem768x25519plus.native.0rtt.100-50-40." + secret},
      {"padding not three numbers", "mlkem768x25519plus.native.0rtt.100-50." + secret},
      {"padding with a sign", "mlkem768x25519plus.native.0rtt.100-+50-60." + secret},
      {"padding beyond 16 bits", "mlkem768x25519plus.native.0rtt.100-35-65535.100-0-0.100-0-100." + secret},
      {"padding after a key", "mlkem768x25519plus.native.0rtt." + secret + ".100-35-40"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto config = parseEncryptionConfig(text);
    // Must stop here if the text was accepted, because there would be no error to read below.
    ASSERT_FALSE(config);
    // Keys are secrets: no error text quotes one.
    EXPECT_EQ(config.error().text().find(secret.substr(0, 20)), std::string::npos) << config.error().text();
  }
}

TEST(Base64Url, DecodesLenientlyAndRefusesWhatNoEncoderWrites) {
  // The first two bytes encode to the characters - and _, the two that differ between the URL
  // alphabet and the ordinary one.
  const std::vector<unsigned char> bytes = {0xfb, 0xff, 0x00, 0x10, 0x7e};
  EXPECT_EQ(*decodeBase64Url("-_8AEH4"), bytes);
  // The unused low bits of the last character set: Go accepts it, so do we.
  EXPECT_EQ(*decodeBase64Url("-_8AEH5"), bytes);
  // Five bytes are 40 bits, but seven characters carry 42, so two bits are left over. The
  // characters 4, 5 and 7 stand for 56, 57 and 59, which differ only in those two bits.
  EXPECT_EQ(*decodeBase64Url("-_8AEH7"), bytes);
  // Empty text is a success holding no bytes, not an error.
  EXPECT_TRUE(decodeBase64Url("")->empty());
  EXPECT_FALSE(decodeBase64Url("-_8AE"));     // one character over: 6 bits, no byte
  EXPECT_FALSE(decodeBase64Url("-_8AEH4="));  // padded: not the unpadded alphabet
  EXPECT_FALSE(decodeBase64Url("+/8AEH4"));   // the other alphabet
}

}  // namespace
}  // namespace quillon::core::encryption
