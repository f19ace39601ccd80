// ML-KEM-768 against NIST's ACVP vectors (key generation, encapsulation, decapsulation with
// implicit rejection), the input checks FIPS 203 demands, and Go's crypto/mlkem as a peer.

#include "core/crypto/mlkem768.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "hex.h"

namespace quillon::core::crypto {
namespace {

using test::fromHex;
using test::toHex;
using Bytes = std::vector<unsigned char>;

// The inner cast matters: tolower is undefined for a negative char, which a plain char above 0x7f
// can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// toHex writes lower case, so expected values are lowered before the two are compared as strings.
std::string hexOf(const nlohmann::json& v) { return lower(v.get<std::string>()); }

nlohmann::json loadVectors(const std::string& name) {
  const std::string text = test::readFile(std::string(QUILLON_CRYPTO_VECTORS) + "/" + name);
  // readFile reports failure only through an empty string. Stopping here names the file, where the
  // JSON parser would only complain about empty input.
  if (text.empty()) throw std::runtime_error("missing vector file " + name);
  return nlohmann::json::parse(text);
}

// Returns a reference into doc, so the document must be a named variable that outlives it, as in
// the tests below. A group with no "function" field counts as "keyGen", which lets one lookup
// serve both vector files. The first matching group wins.
const nlohmann::json& group(const nlohmann::json& doc, const std::string& function) {
  for (const auto& g : doc["testGroups"])
    if (g["parameterSet"] == "ML-KEM-768" && g.value("function", std::string("keyGen")) == function) return g;
  throw std::runtime_error("no ML-KEM-768 group for " + function);
}

using Seed = std::span<const unsigned char, kMlKemSeedSize>;

TEST(MlKem768, KeyGenerationMatchesAcvp) {
  const auto doc = loadVectors("mlkem768_keygen_acvp.json");
  const auto& tests = group(doc, "keyGen")["tests"];
  // A fixed count keeps the loop from passing on a short or empty list.
  ASSERT_EQ(tests.size(), 25u);
  for (const auto& t : tests) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
    Bytes seed = fromHex(t["d"].get<std::string>());
    const Bytes z = fromHex(t["z"].get<std::string>());
    // The seed is d followed by z, in that order; swapping them would give another key pair.
    seed.insert(seed.end(), z.begin(), z.end());
    // Seed is a span of fixed extent, and building one from a buffer of another length is
    // undefined, so the size is asserted first.
    ASSERT_EQ(seed.size(), kMlKemSeedSize);
    const auto pair = mlkem768KeyPairFromSeed(Seed(seed.data(), seed.size()));
    EXPECT_EQ(toHex(pair.encapsulationKey), hexOf(t["ek"]));
    EXPECT_EQ(toHex(pair.decapsulationKey), hexOf(t["dk"]));
  }
}

TEST(MlKem768, EncapsulationMatchesAcvp) {
  const auto doc = loadVectors("mlkem768_encapdecap_acvp.json");
  const auto& tests = group(doc, "encapsulation")["tests"];
  ASSERT_EQ(tests.size(), 25u);
  for (const auto& t : tests) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
    const Bytes ek = fromHex(t["ek"].get<std::string>());
    const Bytes m = fromHex(t["m"].get<std::string>());
    // Must stop the test here: the fixed-extent span on the next line requires exactly 32 bytes.
    ASSERT_EQ(m.size(), 32u);
    // Passing m from the vector replaces the random draw, which makes ciphertext and secret
    // reproducible.
    auto enc = mlkem768EncapsulateWith(ek, std::span<const unsigned char, 32>(m.data(), 32));
    ASSERT_TRUE(enc.ok()) << enc.error().text();
    EXPECT_EQ(toHex(enc->ciphertext), hexOf(t["c"]));
    EXPECT_EQ(toHex(enc->sharedSecret), hexOf(t["k"]));
    // The same test case decapsulates back to the same secret with its dk.
    auto back = mlkem768Decapsulate(fromHex(t["dk"].get<std::string>()), enc->ciphertext);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(toHex(*back), hexOf(t["k"]));
  }
}

// Half the cases carry a modified ciphertext: the expected secret is then the implicit
// rejection value J(z ‖ c), which only a correct re-encryption compare produces.
TEST(MlKem768, DecapsulationMatchesAcvpIncludingImplicitRejection) {
  const auto doc = loadVectors("mlkem768_encapdecap_acvp.json");
  const auto& g = group(doc, "decapsulation");
  // The decapsulation key belongs to the group, so one key serves each of its cases.
  const Bytes dk = fromHex(g["dk"].get<std::string>());
  int modified = 0;
  for (const auto& t : g["tests"]) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["reason"].get<std::string>());
    if (t["reason"] != "no modification") ++modified;
    auto k = mlkem768Decapsulate(dk, fromHex(t["c"].get<std::string>()));
    // A modified ciphertext must succeed too: rejection shows only in the value of the secret, not
    // as an error.
    ASSERT_TRUE(k.ok()) << k.error().text();
    EXPECT_EQ(toHex(*k), hexOf(t["k"]));
  }
  // Without a modified case the rejection path would go untested while the loop above still
  // passed.
  EXPECT_GT(modified, 0);
}

// A seed of one repeated byte gives the same pair on every run, so a failing case can be repeated.
MlKem768KeyPair fixedPair(unsigned char fill) {
  std::array<unsigned char, kMlKemSeedSize> seed;
  seed.fill(fill);
  return mlkem768KeyPairFromSeed(seed);
}

// Sets the idx-th 12-bit coefficient of t̂ in an encapsulation key.
void setCoefficient(Bytes& ek, std::size_t idx, unsigned value) {
  // Two 12-bit coefficients share three bytes, so idx 301 starts at 150 * 3 = 450. The value must
  // be below 4096, or its upper bits spill into the neighbour.
  unsigned char* p = ek.data() + (idx / 2) * 3;
  // An even coefficient fills p[0] and the low half of p[1]; the high half belongs to the next one
  // and is kept. 3328 is 0xd00, so p[0] becomes 0x00 and the low half of p[1] becomes 0xd.
  if (idx % 2 == 0) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>((p[1] & 0xf0) | (value >> 8));
  } else {
    // An odd coefficient takes the high half of p[1] and the whole of p[2]. For 3329, or 0xd01,
    // these become 1 and 0xd0.
    p[1] = static_cast<unsigned char>((p[1] & 0x0f) | ((value & 0x0f) << 4));
    p[2] = static_cast<unsigned char>(value >> 4);
  }
}

TEST(MlKem768, EncapsulationKeyChecks) {
  const auto pair = fixedPair(7);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
    bool accepted;
  };
  // The key holds 768 coefficients in 1152 bytes, then the 32-byte seed rho. Index 767 therefore
  // lands in bytes 1150 and 1151, right before rho, while ek.back() is inside rho. 3328 and 3329
  // stand on either side of the limit.
  const Case cases[] = {
      {"as generated", [](Bytes&) {}, true},
      {"coefficient q-1 (largest valid)", [](Bytes& ek) { setCoefficient(ek, 0, 3328); }, true},
      {"coefficient q in the first polynomial", [](Bytes& ek) { setCoefficient(ek, 0, 3329); }, false},
      {"coefficient 4095 in the last polynomial", [](Bytes& ek) { setCoefficient(ek, 767, 4095); }, false},
      {"odd coefficient q in the middle", [](Bytes& ek) { setCoefficient(ek, 301, 3329); }, false},
      {"one byte short", [](Bytes& ek) { ek.pop_back(); }, false},
      {"one byte long", [](Bytes& ek) { ek.push_back(0); }, false},
      {"empty", [](Bytes& ek) { ek.clear(); }, false},
      {"seed part changed (not checked, any rho is valid)", [](Bytes& ek) { ek.back() ^= 0xff; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils its own copy, so no change carries over into the next one.
    Bytes ek = pair.encapsulationKey;
    c.spoil(ek);
    auto enc = mlkem768Encapsulate(ek);
    EXPECT_EQ(enc.ok(), c.accepted);
  }
}

TEST(MlKem768, DecapsulationInputChecks) {
  const auto pair = fixedPair(9);
  auto enc = mlkem768Encapsulate(pair.encapsulationKey);
  ASSERT_TRUE(enc.ok());
  struct Case {
    const char* name;
    std::function<void(Bytes& dk, Bytes& ct)> spoil;
    bool accepted;
  };
  // The 2400-byte key is laid out as the secret vector (0 to 1151), ek (1152 to 2335), the hash of
  // ek (2336 to 2367) and z (2368 to 2399). Changing either ek or its hash breaks the match
  // between them, so both cases are refused.
  const Case cases[] = {
      {"as generated", [](Bytes&, Bytes&) {}, true},
      {"ciphertext one byte short", [](Bytes&, Bytes& ct) { ct.pop_back(); }, false},
      {"ciphertext one byte long", [](Bytes&, Bytes& ct) { ct.push_back(1); }, false},
      {"key one byte short", [](Bytes& dk, Bytes&) { dk.pop_back(); }, false},
      {"hash of ek in the key altered", [](Bytes& dk, Bytes&) { dk[2400 - 64] ^= 1; }, false},
      {"ek inside the key altered", [](Bytes& dk, Bytes&) { dk[1152 + 10] ^= 1; }, false},
      {"z altered (used only on rejection)", [](Bytes& dk, Bytes&) { dk[2400 - 1] ^= 1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes dk = pair.decapsulationKey;
    Bytes ct = enc->ciphertext;
    c.spoil(dk, ct);
    auto k = mlkem768Decapsulate(dk, ct);
    ASSERT_EQ(k.ok(), c.accepted);
    // The accepted cases leave the ciphertext as it was, so even with another z the result must be
    // the real secret.
    if (k.ok()) {
      EXPECT_EQ(*k, enc->sharedSecret);
    }
  }
}

// Any change to a ciphertext yields a secret unlike the real one and unlike that of another
// change (J(z ‖ c) depends on all of c), and never an error.
TEST(MlKem768, TamperedCiphertextsAreRejectedImplicitly) {
  const auto pair = mlkem768GenerateKeyPair();
  auto enc = mlkem768Encapsulate(pair.encapsulationKey);
  ASSERT_TRUE(enc.ok());
  std::vector<MlKemSharedSecret> seen = {enc->sharedSecret};
  // The first 960 bytes of a ciphertext encode the vector u and the last 128 encode v. The
  // positions touch the first and last byte of each part, plus one in the middle of u.
  for (std::size_t pos : {std::size_t{0}, std::size_t{500}, std::size_t{959}, std::size_t{960}, std::size_t{1087}}) {
    Bytes ct = enc->ciphertext;
    ct[pos] ^= 0x01;
    auto k = mlkem768Decapsulate(pair.decapsulationKey, ct);
    ASSERT_TRUE(k.ok());
    // The list starts with the genuine secret and grows by each rejection value, so every new one
    // is compared with all before it.
    for (const auto& s : seen) EXPECT_NE(*k, s) << "position " << pos;
    seen.push_back(*k);
  }
}

TEST(MlKem768, FreshKeysAndEncapsulationsDiffer) {
  const auto a = mlkem768GenerateKeyPair();
  const auto b = mlkem768GenerateKeyPair();
  EXPECT_NE(a.encapsulationKey, b.encapsulationKey);
  // Both encapsulations use the same key, so a difference can only come from fresh randomness.
  auto e1 = mlkem768Encapsulate(a.encapsulationKey);
  auto e2 = mlkem768Encapsulate(a.encapsulationKey);
  ASSERT_TRUE(e1.ok() && e2.ok());
  EXPECT_NE(e1->ciphertext, e2->ciphertext);
  EXPECT_NE(e1->sharedSecret, e2->sharedSecret);
  // e points to a result, so *e is the result and the arrow after it reaches the value inside.
  for (const auto* e : {&e1, &e2}) {
    auto k = mlkem768Decapsulate(a.decapsulationKey, (*e)->ciphertext);
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(*k, (*e)->sharedSecret);
  }
}

// ---- Go's crypto/mlkem as the other side -------------------------------------------------

#ifdef QUILLON_MLKEM_PEER
std::vector<std::string> runPeer(const std::string& args) {
  // The command line goes through the shell. The arguments are a verb and hex digits, which need
  // no quoting.
  const std::string command = std::string(QUILLON_MLKEM_PEER) + " " + args;
  FILE* pipe = popen(command.c_str(), "r");
  // Every failure gives an empty list, which the callers' size assertions turn into a test
  // failure.
  if (pipe == nullptr) return {};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The output was read to its end first, so the peer cannot block on a full pipe while pclose
  // waits for it. A nonzero exit status discards whatever was printed.
  if (pclose(pipe) != 0) return {};
  std::istringstream words(out);
  std::vector<std::string> result;
  for (std::string w; words >> w;) result.push_back(w);
  return result;
}

TEST(MlKem768Interop, GoEncapsulatesToOurKey) {
  for (int round = 0; round < 3; ++round) {
    const auto pair = mlkem768GenerateKeyPair();
    const auto out = runPeer("encap " + toHex(pair.encapsulationKey));
    // The peer prints the ciphertext first and the shared secret second.
    ASSERT_EQ(out.size(), 2u);
    auto k = mlkem768Decapsulate(pair.decapsulationKey, fromHex(out[0]));
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(toHex(*k), out[1]);
  }
}

TEST(MlKem768Interop, WeEncapsulateToGoKey) {
  for (int round = 0; round < 3; ++round) {
    std::array<unsigned char, kMlKemSeedSize> seed;
    // The cast keeps the low eight bits: in round 0, i = 9 gives 279, stored as 23. Adding the
    // round gives each round another seed, the same on every run.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 31 + round);
    const auto pub = runPeer("pub " + toHex(seed));
    // Checked before pub[0] is used, since a failed peer returns an empty list.
    ASSERT_EQ(pub.size(), 1u);
    // The same seed gives Go's key and ours.
    EXPECT_EQ(pub[0], toHex(mlkem768KeyPairFromSeed(seed).encapsulationKey));
    auto enc = mlkem768Encapsulate(fromHex(pub[0]));
    ASSERT_TRUE(enc.ok());
    // The peer gets the seed rather than our decapsulation key and derives its own from it, so no
    // key format has to be shared.
    const auto k = runPeer("decap " + toHex(seed) + " " + toHex(enc->ciphertext));
    ASSERT_EQ(k.size(), 1u);
    EXPECT_EQ(k[0], toHex(enc->sharedSecret));
  }
}
#endif

}  // namespace
}  // namespace quillon::core::crypto
