// The OpenSSL wrappers of the core against published test vectors (RFC 7748, 5869, 4231, 8439,
// 8448 and the GCM specification), plus the refusals that protect the handshake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/aead.h"
#include "core/crypto/digest.h"
#include "core/crypto/hkdf.h"
#include "core/crypto/hmac.h"
#include "core/crypto/nist_ecdh.h"
#include "core/crypto/x25519.h"

namespace quillon::core::crypto {
namespace {

using Bytes = std::vector<unsigned char>;

// Turns each pair of digits into one byte, so "0102" gives the bytes 1 and 2. An odd digit at the
// end is dropped, and a pair that does not begin with a number makes std::stoi throw.
Bytes hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Copies any container of bytes into a vector, so that a fixed-size key can be compared with the
// result of hex().
template <class C>
Bytes bytes(const C& c) {
  return Bytes(c.begin(), c.end());
}

// Checks the public keys first and then the secret from both sides, so a failure tells a wrong
// derivation of the public key from a wrong exchange.
TEST(X25519, AgreesWithRfc7748) {
  auto alicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bobPriv = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  X25519Key a{}, b{};
  // std::copy does not check the room at its target: the 64 digits give exactly the 32 bytes that
  // the key holds.
  std::copy(alicePriv.begin(), alicePriv.end(), a.begin());
  std::copy(bobPriv.begin(), bobPriv.end(), b.begin());
  auto alicePub = x25519PublicFromPrivate(a);
  auto bobPub = x25519PublicFromPrivate(b);
  EXPECT_EQ(bytes(alicePub), hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bytes(bobPub), hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  auto s1 = x25519Shared(a, bobPub);
  auto s2 = x25519Shared(b, alicePub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(bytes(*s1), hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_EQ(bytes(*s2), bytes(*s1));
}

// A peer point of low order forces the shared secret to zero whatever our private key is, so the
// exchange has to fail instead of returning it. The last two rows are one byte under and one byte
// over the valid 32.
TEST(X25519, RefusesLowOrderAndMisSizedPeers) {
  auto mine = x25519Generate();
  struct Case {
    const char* name;
    Bytes peer;
  } cases[] = {
      {"zero point", Bytes(32, 0)},
      {"point of order 1", hex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"order-8 point", hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
      {"short", Bytes(31, 9)},
      {"long", Bytes(33, 9)},
  };
  for (const auto& c : cases) EXPECT_FALSE(x25519Shared(mine.privateKey, c.peer)) << c.name;
  // The same private key now works with a proper peer, which shows that the refusals above were
  // due to the peers and not to our key.
  auto other = x25519Generate();
  auto s1 = x25519Shared(mine.privateKey, other.publicKey);
  auto s2 = x25519Shared(other.privateKey, mine.publicKey);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, *s2);
  EXPECT_NE(mine.privateKey, other.privateKey);
}

TEST(NistEcdh, AgreesAndRefusesPointsOffTheCurve) {
  for (NistCurve curve : {NistCurve::p256, NistCurve::p384}) {
    auto a = nistGenerate(curve);
    auto b = nistGenerate(curve);
    ASSERT_EQ(a.publicKey.size(), nistPointSize(curve));
    ASSERT_EQ(a.privateKey.size(), nistScalarSize(curve));
    auto s1 = nistShared(curve, a.privateKey, b.publicKey);
    auto s2 = nistShared(curve, b.privateKey, a.publicKey);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(*s1, *s2);
    Bytes offCurve = b.publicKey;
    // This flips the lowest bit of y and leaves x alone. One x has at most two matching y values,
    // so the changed point no longer lies on the curve.
    offCurve.back() ^= 1;
    EXPECT_FALSE(nistShared(curve, a.privateKey, offCurve));
    // Keeps the prefix byte and x only, which is 33 bytes for P-256 and 49 for P-384. The prefix
    // 0x02 then makes it a well-formed compressed point, so it is the form that is refused and not
    // a broken encoding.
    Bytes compressed(b.publicKey.begin(), b.publicKey.begin() + static_cast<long>(1 + nistScalarSize(curve)));
    compressed[0] = 0x02;
    EXPECT_FALSE(nistShared(curve, a.privateKey, compressed));
  }
  // A point of the other curve.
  auto p256 = nistGenerate(NistCurve::p256);
  auto p384 = nistGenerate(NistCurve::p384);
  // An uncompressed P-256 point has 65 bytes where P-384 needs 97, so a valid key must still be
  // refused under the wrong curve.
  EXPECT_FALSE(nistShared(NistCurve::p384, p384.privateKey, p256.publicKey));
}

// The published values pin down the one-shot digest, which then serves as the yardstick for the
// incremental one.
TEST(Digest, IncrementalCopiesKeepTheirOwnState) {
  EXPECT_EQ(digest(HashAlg::sha256, text("abc")),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(digest(HashAlg::sha384, text("abc")),
            hex("cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"));
  for (HashAlg alg : {HashAlg::sha256, HashAlg::sha384}) {
    IncrementalHash h(alg);
    h.update(text("a"));
    // The copy is taken after "a", and h then moves on to "abc". The fork must still give the
    // digest of "a", and must reach the same value as h once it gets "bc" too; a shared context
    // would fail the first of these.
    IncrementalHash fork = h;
    h.update(text("bc"));
    EXPECT_EQ(h.current(), digest(alg, text("abc")));
    EXPECT_EQ(h.current(), digest(alg, text("abc")));  // reading does not end the hash
    EXPECT_EQ(fork.current(), digest(alg, text("a")));
    fork.update(text("bc"));
    EXPECT_EQ(fork.current(), h.current());
  }
}

TEST(Hmac, MatchesRfc4231) {
  EXPECT_EQ(hmac(HashAlg::sha256, text("Jefe"), text("what do ya want for nothing?")),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  EXPECT_EQ(hmac(HashAlg::sha512, text("Jefe"), text("what do ya want for nothing?")),
            hex("164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1"
                "a34d4a6b4b636e070a38bce737"));
  auto m = hex("0102");
  EXPECT_TRUE(macEqual(m, hex("0102")));
  EXPECT_FALSE(macEqual(m, hex("0103")));
  // A shorter value that matches as far as it goes is still unequal, so a truncated MAC cannot
  // pass.
  EXPECT_FALSE(macEqual(m, hex("01")));
}

TEST(Hkdf, MatchesRfc5869AndTheTls13KeySchedule) {
  auto ikm = Bytes(22, 0x0b);
  auto salt = hex("000102030405060708090a0b0c");
  auto info = hex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = hkdfExtract(HashAlg::sha256, salt, ikm);
  EXPECT_EQ(prk, hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"));
  auto okm = hkdf(HashAlg::sha256, ikm, salt, info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(*okm, hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // HKDF numbers its output blocks with a single byte, so SHA-256 can give at most 255 * 32 = 8160
  // bytes; asking for 8161 must fail and not wrap the counter.
  EXPECT_FALSE(hkdfExpand(HashAlg::sha256, prk, info, 255 * 32 + 1));

  // RFC 8448, simple 1-RTT handshake: the early secret and the "derived" secret after it.
  auto early = hkdfExtract(HashAlg::sha256, {}, Bytes(32, 0));
  EXPECT_EQ(early, hex("33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a"));
  auto derived = hkdfExpandLabel(HashAlg::sha256, early, "derived", digest(HashAlg::sha256, {}), 32);
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, hex("6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba"));
}

// The last field is the ciphertext with the tag appended, the same layout that seal writes and
// open expects.
struct AeadVector {
  AeadAlg alg;
  Bytes key, nonce, aad, plaintext, ciphertextAndTag;
};

TEST(Aead, MatchesPublishedVectorsAndRefusesTampering) {
  const std::string poem =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  AeadVector vectors[] = {
      {AeadAlg::aes128gcm,
       Bytes(16, 0),
       Bytes(12, 0),
       {},
       Bytes(16, 0),
       hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf")},
      {AeadAlg::aes256gcm,
       Bytes(32, 0),
       Bytes(12, 0),
       {},
       Bytes(16, 0),
       hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")},
      {AeadAlg::chacha20poly1305, hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"),
       hex("070000004041424344454647"), hex("50515253c0c1c2c3c4c5c6c7"), text(poem),
       hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
           "6"
           "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26"
           "5"
           "86cec64b61161ae10b594f09e26a7e902ecbd0600691")},
  };
  for (const auto& v : vectors) {
    auto sealer = AeadSealer::create(v.alg, v.key);
    auto opener = AeadOpener::create(v.alg, v.key);
    ASSERT_TRUE(sealer && opener);
    // The same contexts serve several records.
    for (int round = 0; round < 2; ++round) {
      // The output needs room for the tag behind the ciphertext: 16 bytes of plaintext give 32
      // sealed bytes in the GCM rows.
      Bytes sealed(v.plaintext.size() + kAeadTagSize);
      ASSERT_TRUE(sealer->seal(v.nonce, v.aad, v.plaintext, sealed));
      EXPECT_EQ(sealed, v.ciphertextAndTag);
      Bytes opened(v.plaintext.size());
      ASSERT_TRUE(opener->open(v.nonce, v.aad, sealed, opened));
      EXPECT_EQ(opened, v.plaintext);
    }
    // In place, both ways.
    Bytes buffer = v.plaintext;
    // The buffer grows before the spans are taken, because a resize may move the storage and leave
    // them dangling. The input span covers only the plaintext, the output the whole buffer.
    buffer.resize(v.plaintext.size() + kAeadTagSize);
    ASSERT_TRUE(sealer->seal(v.nonce, v.aad, std::span(buffer.data(), v.plaintext.size()), buffer));
    EXPECT_EQ(buffer, v.ciphertextAndTag);
    ASSERT_TRUE(opener->open(v.nonce, v.aad, buffer, std::span(buffer.data(), v.plaintext.size())));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(v.plaintext.size())), v.plaintext);

    Bytes out(v.plaintext.size());
    // Position 0 damages the ciphertext and the last position damages the tag, so both parts are
    // shown to be authenticated.
    for (std::size_t at : {std::size_t{0}, v.ciphertextAndTag.size() - 1}) {
      Bytes bad = v.ciphertextAndTag;
      bad[at] ^= 0x80;
      EXPECT_FALSE(opener->open(v.nonce, v.aad, bad, out));
    }
    Bytes otherAad = v.aad;
    // One more zero byte is enough to change the authenticated data, even in the rows where it was
    // empty before.
    otherAad.push_back(0);
    EXPECT_FALSE(opener->open(v.nonce, otherAad, v.ciphertextAndTag, out));
    Bytes otherNonce = v.nonce;
    // Index 11 is the last byte of the 12-byte nonce.
    otherNonce[11] ^= 1;
    EXPECT_FALSE(opener->open(otherNonce, v.aad, v.ciphertextAndTag, out));
    // The failures leave the context usable.
    EXPECT_TRUE(opener->open(v.nonce, v.aad, v.ciphertextAndTag, out));
  }
  // The key length has to fit the algorithm: AES-128 takes 16 bytes and gets 32 here, while
  // ChaCha20-Poly1305 takes 32 and gets 16. Neither key is cut or padded to fit.
  EXPECT_FALSE(AeadSealer::create(AeadAlg::aes128gcm, Bytes(32, 0)));
  EXPECT_FALSE(AeadOpener::create(AeadAlg::chacha20poly1305, Bytes(16, 0)));
}

}  // namespace
}  // namespace quillon::core::crypto
