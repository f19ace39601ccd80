// The pieces beneath the encryption stream: counted nonces, record headers, the header masks of
// the "random" appearance, relay sizes and the ticket cache.
#include <gtest/gtest.h>

#include <random>

#include "core/outbound/encryption/counting_aead.h"
#include "core/outbound/encryption/handshake.h"
#include "core/outbound/encryption/header_xor.h"
#include "core/outbound/encryption/padding.h"
#include "core/outbound/encryption/record.h"
#include "core/outbound/encryption/record_layer.h"
#include "core/outbound/encryption/ticket_cache.h"
#include "core/crypto/mlkem768.h"

namespace quillon::core::encryption {
namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kContext = {0, 1, 2, 0xff};
const Bytes kMaterial(96, 0x42);

TEST(CountingAead, NoncesCountUpAndBothSidesStayInStep) {
  for (auto alg : {crypto::AeadAlg::aes256gcm, crypto::AeadAlg::chacha20poly1305}) {
    auto a = CountingAead::create(alg, kContext, kMaterial);
    auto b = CountingAead::create(alg, kContext, kMaterial);
    ASSERT_TRUE(a && b);
    std::vector<Bytes> sealed;
    for (int i = 0; i < 3; ++i) {
      Bytes msg = {static_cast<unsigned char>(i), 7, 7};
      Bytes out(msg.size() + kTagSize);
      ASSERT_TRUE(a->seal(msg, {}, out));
      sealed.push_back(out);
    }
    EXPECT_NE(sealed[0], sealed[1]);  // same key, new nonce
    // The explicit all-ones nonce leaves the counter where it was.
    Bytes probe(3 + kTagSize);
    ASSERT_TRUE(a->sealWithMaxNonce(Bytes{1, 2, 3}, probe));
    Bytes plain(3);
    ASSERT_TRUE(b->openWithMaxNonce(probe, plain));
    EXPECT_EQ(plain, (Bytes{1, 2, 3}));
    // In order they open; the next one out of order does not.
    ASSERT_TRUE(b->open(sealed[0], {}, plain));
    EXPECT_EQ(plain[0], 0);
    EXPECT_FALSE(b->open(sealed[2], {}, plain));
    EXPECT_FALSE(a->wrapped());
  }
}

TEST(CountingAead, ContextAndMaterialBothBindTheKey) {
  const auto alg = crypto::AeadAlg::chacha20poly1305;
  auto a = CountingAead::create(alg, kContext, kMaterial);
  Bytes out(4 + kTagSize), plain(4);
  ASSERT_TRUE(a->seal(Bytes{1, 2, 3, 4}, {}, out));
  Bytes otherContext = kContext;
  otherContext.back() ^= 1;
  Bytes otherMaterial = kMaterial;
  otherMaterial[95] ^= 1;
  EXPECT_FALSE(CountingAead::create(alg, otherContext, kMaterial)->open(out, {}, plain));
  EXPECT_FALSE(CountingAead::create(alg, kContext, otherMaterial)->open(out, {}, plain));
  EXPECT_TRUE(CountingAead::create(alg, kContext, kMaterial)->open(out, {}, plain));
  // The cipher is part of it too: a server tries AES-GCM, then ChaCha20-Poly1305.
  EXPECT_FALSE(CountingAead::create(crypto::AeadAlg::aes256gcm, kContext, kMaterial)->open(out, {}, plain));
}

TEST(RecordHeader, AcceptsOnlyApplicationDataOfSaneLength) {
  struct Case {
    Bytes header;
    std::size_t body;
  };
  const Case cases[] = {
      {{0x17, 0x03, 0x03, 0x00, 0x11}, 17},      {{0x17, 0x03, 0x03, 0x41, 0x00}, 16640},
      {{0x17, 0x03, 0x03, 0x00, 0x10}, 0},       {{0x17, 0x03, 0x03, 0x41, 0x01}, 0},
      {{0x16, 0x03, 0x03, 0x00, 0x20}, 0},       {{0x17, 0x03, 0x01, 0x00, 0x20}, 0},
      {{0x17, 0x02, 0x03, 0x00, 0x20}, 0},       {{0x17, 0x03, 0x03, 0x00, 0x00}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordBodySize(std::span<const unsigned char, 5>(c.header.data(), 5)), c.body);
  unsigned char h[5];
  writeRecordHeader(8208, h);
  EXPECT_EQ(recordBodySize(std::span<const unsigned char, 5>(h, 5)), 8208u);
}

struct Pair {
  RecordSealer sealer;
  RecordOpener opener;
};
Pair recordPair(crypto::AeadAlg alg) {
  UnitedKey key{};
  key.fill(3);
  return {RecordSealer(CountingAead::create(alg, kContext, key).value(), key, alg),
          RecordOpener(CountingAead::create(alg, kContext, key).value(), key, alg)};
}

// Writes of any size become records of at most 8192 plaintext bytes that open, in order, back
// into the same bytes; the opener asks for exactly what it lacks.
TEST(RecordLayer, WritesRoundTripThroughRecords) {
  for (auto alg : {crypto::AeadAlg::aes256gcm, crypto::AeadAlg::chacha20poly1305}) {
    auto [sealer, opener] = recordPair(alg);
    Bytes wire, sent;
    for (std::size_t size : {1u, 100u, 8192u, 8193u, 20000u}) {
      Bytes chunk(size);
      for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<unsigned char>(i * 7 + size);
      ASSERT_TRUE(sealer.seal(chunk, wire));
      sent.insert(sent.end(), chunk.begin(), chunk.end());
    }
    Bytes got, plain;
    std::size_t at = 0, records = 0;
    while (at < wire.size()) {
      // One byte short of the record first: the opener waits and says how much it needs.
      auto probe = opener.open(std::span(wire).subspan(at, 4), plain);
      ASSERT_EQ(probe.verdict, RecordOpener::Verdict::needMore);
      ASSERT_EQ(probe.wanted, kRecordHeaderSize);
      auto head = opener.open(std::span(wire).subspan(at, kRecordHeaderSize), plain);
      ASSERT_EQ(head.verdict, RecordOpener::Verdict::needMore);
      ASSERT_LE(head.wanted, kRecordHeaderSize + kMaxRecordPlaintext + kTagSize);
      auto step = opener.open(std::span(wire).subspan(at), plain);
      ASSERT_EQ(step.verdict, RecordOpener::Verdict::opened);
      ASSERT_EQ(step.consumed, head.wanted);
      got.insert(got.end(), plain.begin(), plain.end());
      at += step.consumed;
      ++records;
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(records, 1u + 1 + 1 + 2 + 3);
  }
}

TEST(RecordLayer, TamperingAndForeignHeadersAreRefused) {
  struct Case {
    const char* name;
    std::size_t offset;  // into the second record
    RecordOpener::Verdict verdict;
  };
  const Case cases[] = {
      {"content type", 0, RecordOpener::Verdict::badHeader},
      {"version", 2, RecordOpener::Verdict::badHeader},
      {"length (covered by the tag as AAD)", 4, RecordOpener::Verdict::badRecord},
      {"ciphertext", 10, RecordOpener::Verdict::badRecord},
      {"tag", 5 + 100 + 15, RecordOpener::Verdict::badRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sealer, opener] = recordPair(crypto::AeadAlg::chacha20poly1305);
    Bytes wire;
    ASSERT_TRUE(sealer.seal(Bytes(100, 1), wire));
    ASSERT_TRUE(sealer.seal(Bytes(100, 2), wire));
    ASSERT_TRUE(sealer.seal(Bytes(100, 3), wire));
    const std::size_t second = 5 + 100 + 16;
    wire[second + c.offset] ^= 0x01;
    Bytes plain;
    auto first = opener.open(wire, plain);
    ASSERT_EQ(first.verdict, RecordOpener::Verdict::opened);
    auto bad = opener.open(std::span(wire).subspan(first.consumed), plain);
    EXPECT_EQ(bad.verdict, c.verdict);
    EXPECT_TRUE(plain.empty() || bad.verdict == RecordOpener::Verdict::badHeader);
  }
  // A record replayed (or reordered) does not open: the nonce has moved on.
  auto [sealer, opener] = recordPair(crypto::AeadAlg::aes256gcm);
  Bytes wire, plain;
  ASSERT_TRUE(sealer.seal(Bytes(50, 9), wire));
  ASSERT_EQ(opener.open(wire, plain).verdict, RecordOpener::Verdict::opened);
  EXPECT_EQ(opener.open(wire, plain).verdict, RecordOpener::Verdict::badRecord);
}

// Records of several sizes, masked in one set of pieces and unmasked in another: headers change
// on the wire, bodies do not, and the receiver gets the plain stream back.
TEST(HeaderXor, MasksHeadersOnlyAndFollowsRecordsAcrossPieces) {
  std::mt19937 rng(5);
  Bytes plain;
  std::vector<std::size_t> headerAt;
  for (std::size_t body : {17u, 100u, 8208u, 1u, 16640u, 300u}) {
    headerAt.push_back(plain.size());
    unsigned char h[5];
    writeRecordHeader(body, h);
    plain.insert(plain.end(), h, h + 5);
    for (std::size_t i = 0; i < body; ++i) plain.push_back(static_cast<unsigned char>(rng()));
  }
  const Iv iv = {9, 8, 7};
  for (std::size_t piece : {1u, 3u, 5u, 7u, 4096u, 100000u}) {
    SCOPED_TRACE(piece);
    auto tx = CtrStream::create(kMaterial, iv);
    auto rx = CtrStream::create(kMaterial, iv);
    HeaderXor out(std::move(*tx), HeaderXor::Direction::outgoing);
    HeaderXor in(std::move(*rx), HeaderXor::Direction::incoming);
    Bytes wire = plain;
    for (std::size_t at = 0; at < wire.size(); at += piece)
      out.apply(std::span(wire).subspan(at, std::min(piece, wire.size() - at)));
    std::size_t changed = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
      bool inHeader = false;
      for (auto h : headerAt) inHeader = inHeader || (i >= h && i < h + 5);
      if (!inHeader) ASSERT_EQ(wire[i], plain[i]) << "body byte " << i;
      else changed += wire[i] != plain[i];
    }
    EXPECT_GT(changed, 20u);
    const std::size_t other = piece == 1 ? 2 : piece - 1;
    for (std::size_t at = 0; at < wire.size(); at += other)
      in.apply(std::span(wire).subspan(at, std::min(other, wire.size() - at)));
    EXPECT_EQ(wire, plain);
  }
}

// iv ‖ relays: 16 + per key (32 for X25519 or 1088 for ML-KEM, + 32 of hash) - 32.
TEST(Relays, SizeFollowsTheKeys) {
  const auto x = crypto::x25519Generate().publicKey;
  const auto m = crypto::mlkem768GenerateKeyPair().encapsulationKey;
  auto key = [&](bool mlkem) {
    ServerKey k;
    k.mlkem = mlkem;
    k.bytes = mlkem ? m : Bytes(x.begin(), x.end());
    return k;
  };
  struct Case {
    std::vector<bool> keys;
    Appearance appearance;
    std::size_t size;
  };
  const Case cases[] = {
      {{false}, Appearance::native, 16 + 32},
      {{true}, Appearance::xorpub, 16 + 1088},
      {{false, true}, Appearance::random, 16 + 64 + 1088},
      {{true, false, false}, Appearance::native, 16 + 1120 + 64 + 32},
  };
  for (const auto& c : cases) {
    EncryptionConfig config;
    config.appearance = c.appearance;
    for (bool mlkem : c.keys) config.keys.push_back(key(mlkem));
    auto a = buildRelays(config);
    auto b = buildRelays(config);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->bytes.size(), c.size);
    EXPECT_NE(a->nfsKey, b->nfsKey);  // fresh ephemeral keys every time
    EXPECT_NE(a->iv, b->iv);
  }
}

// Each length range is taken with its probability and a length in [min, max); the first chunk
// always holds the length block and the start of the sealed zeros.
TEST(Padding, PlansFollowTheirRanges) {
  EncryptionConfig config;
  config.lengths = {{100, 35, 40}, {0, 500, 600}, {100, 7, 7}, {50, 10, 20}};
  config.delays = {{100, 3, 4}, {0, 100, 200}};
  std::size_t takenHalf = 0;
  for (int i = 0; i < 400; ++i) {
    const PaddingPlan plan = choosePadding(config);
    ASSERT_EQ(plan.chunks.size(), 4u);
    ASSERT_EQ(plan.gaps.size(), 2u);
    EXPECT_GE(plan.chunks[0], 35u);
    EXPECT_LT(plan.chunks[0], 40u);
    EXPECT_EQ(plan.chunks[1], 0u);  // probability 0
    EXPECT_EQ(plan.chunks[2], 7u);  // min == max
    EXPECT_TRUE(plan.chunks[3] == 0 || (plan.chunks[3] >= 10 && plan.chunks[3] < 20));
    takenHalf += plan.chunks[3] != 0;
    EXPECT_EQ(plan.total, plan.chunks[0] + plan.chunks[1] + plan.chunks[2] + plan.chunks[3]);
    EXPECT_EQ(plan.gaps[0], std::chrono::milliseconds(3));
    EXPECT_EQ(plan.gaps[1], std::chrono::milliseconds(0));
  }
  EXPECT_GT(takenHalf, 120u);  // about 200 of 400
  EXPECT_LT(takenHalf, 280u);
}

// The 1-RTT hello: iv ‖ relays ‖ 18 ‖ 1232, and P padding bytes whose sealed length says P - 18.
TEST(OneRttHello, SizesAndSealedLengthsAsTheServerReadsThem) {
  EncryptionConfig config;
  ServerKey key;
  const auto x = crypto::x25519Generate().publicKey;
  key.bytes.assign(x.begin(), x.end());
  config.keys.push_back(key);
  for (auto alg : {crypto::AeadAlg::aes256gcm, crypto::AeadAlg::chacha20poly1305}) {
    for (std::size_t total : {34u, 35u, 1111u, 65553u}) {
      auto hello = startOneRtt(config, alg, total);
      ASSERT_TRUE(hello) << hello.error().text();
      EXPECT_EQ(hello->hello.size(), 16u + 32 + 18 + 1232);
      EXPECT_EQ(hello->padding.size(), total);
      // The server's side of the AEAD (same context and key) opens all four in order.
      auto server = CountingAead::create(alg, hello->relays.iv, hello->relays.nfsKey);
      ASSERT_TRUE(server);
      Bytes length(2), pfs(kPfsPublicSize), zeros(total - 34);
      ASSERT_TRUE(server->open(std::span(hello->hello).subspan(48, 18), {}, length));
      EXPECT_EQ(length, (Bytes{1232 >> 8, 1232 & 0xff}));
      ASSERT_TRUE(server->open(std::span(hello->hello).subspan(66), {}, pfs));
      EXPECT_EQ(Bytes(pfs.begin(), pfs.end()), Bytes(hello->pfsPublic.begin(), hello->pfsPublic.end()));
      ASSERT_TRUE(server->open(std::span(hello->padding).first(18), {}, length));
      EXPECT_EQ((std::size_t{length[0]} << 8) | length[1], total - 18);
      ASSERT_TRUE(server->open(std::span(hello->padding).subspan(18), {}, zeros));
      EXPECT_EQ(zeros, Bytes(total - 34, 0));
    }
  }
  EXPECT_FALSE(startOneRtt(config, crypto::AeadAlg::aes256gcm, 33));
  EXPECT_FALSE(startOneRtt(config, crypto::AeadAlg::aes256gcm, 65554));
}

TEST(TicketCache, KeepsTicketsForTheirLifetimeAndDropsOnlyTheRefusedOne) {
  TicketCache cache;
  const auto t0 = TicketCache::Clock::now();
  PfsKey key{};
  Ticket tenSeconds = {0, 10, 1, 2, 3};
  Ticket noLifetime = {0, 0, 4};
  Ticket other = {0, 20, 9};
  cache.store(key, tenSeconds, t0);
  ASSERT_TRUE(cache.current(t0 + std::chrono::seconds(9)));
  EXPECT_EQ(cache.current(t0)->ticket, tenSeconds);
  EXPECT_FALSE(cache.current(t0 + std::chrono::seconds(10)));  // expired, and gone
  EXPECT_FALSE(cache.current(t0));

  cache.store(key, tenSeconds, t0);
  cache.store(key, other, t0);  // a newer handshake overwrites
  cache.drop(tenSeconds);       // a refusal of the old ticket leaves the new one
  ASSERT_TRUE(cache.current(t0));
  EXPECT_EQ(cache.current(t0)->ticket, other);
  cache.drop(other);
  EXPECT_FALSE(cache.current(t0));

  cache.store(key, other, t0);
  cache.store(key, noLifetime, t0);  // a server that gives none ends resumption
  EXPECT_FALSE(cache.current(t0));
}

}  // namespace
}  // namespace quillon::core::encryption
