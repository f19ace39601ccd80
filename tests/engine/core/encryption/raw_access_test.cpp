// Raw access of the encryption stream, over an in-memory pipe with the server's side made of
// the same record pieces: after the switch, reads yield the decrypted rest first, then what was
// received but not decrypted, then what comes; writes go beneath unsealed. In the "random"
// appearance header masks carry on beneath, in step with the records before the switch.
#include <gtest/gtest.h>

#include "core/outbound/encryption/encryption_client.h"
#include "core/outbound/encryption/encryption_stream.h"
#include "core/outbound/encryption/header_xor.h"
#include "core/outbound/encryption/record_layer.h"
#include "core/stream/pipe.h"
#include "test_support.h"

namespace quillon::core::encryption {
namespace {

using Bytes = std::vector<unsigned char>;
using test::IoPool;

constexpr auto kAlg = crypto::AeadAlg::chacha20poly1305;
const Bytes kC2s = {1, 1, 1};
const Bytes kS2c = {2, 2, 2};

// A TLS-looking record of the inner connection, which goes raw once Vision is direct.
Bytes innerRecord(std::size_t size, unsigned char fill) {
  Bytes r(5 + size, fill);
  writeRecordHeader(size, r.data());
  return r;
}

struct ServerSide {
  UnitedKey key{};
  Iv c2sIv{};
  Ticket ticket{};
};

TEST(RawAccess, ReadsAndWritesSwitchBeneathTheRecords) {
  for (bool random : {false, true}) {
    SCOPED_TRACE(random ? "random" : "native");
    auto config = parseEncryptionConfig(std::string("mlkem768x25519plus.") + (random ? "random" : "native") +
                                        ".1rtt.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    ASSERT_TRUE(config) << config.error().text();
    EncryptionClient client(std::move(*config), kAlg);

    ServerSide server;
    server.key.fill(0x44);
    server.c2sIv.fill(0x11);
    server.ticket.fill(0x22);
    Session session;
    session.unitedKey = server.key;
    session.c2sXorIv = server.c2sIv;
    session.c2s.emplace(CountingAead::create(kAlg, kC2s, server.key).value());
    session.s2c.emplace(CountingAead::create(kAlg, kS2c, server.key).value());

    auto pipe = makePipe();
    auto stream = EncryptionStream::afterOneRtt(pipe.near, client, std::move(session), server.ticket, 40);
    ASSERT_TRUE(stream) << stream.error().text();
    RawAccess* raw = stream->get();

    // The server's bytes: its padding (sealed zeros), two records, then raw inner TLS.
    auto s2c = CountingAead::create(kAlg, kS2c, server.key).value();
    Bytes downlink(40);
    ASSERT_TRUE(s2c.seal(Bytes(24, 0), {}, downlink));
    RecordSealer sealer(std::move(s2c), server.key, kAlg);
    Bytes records;
    ASSERT_TRUE(sealer.seal(Bytes{'a', 'b', 'c'}, records));
    ASSERT_TRUE(sealer.seal(Bytes{'d', 'e'}, records));
    const Bytes inner = innerRecord(30, 'R');
    records.insert(records.end(), inner.begin(), inner.end());
    if (random) {
      HeaderXor mask(CtrStream::create(server.key, server.ticket).value(), HeaderXor::Direction::outgoing);
      mask.apply(records);
    }
    downlink.insert(downlink.end(), records.begin(), records.end());

    IoPool pool;
    pool.run([&]() -> asio::awaitable<void> {
      co_await writeAll(*pipe.far, asio::buffer(downlink));
      std::shared_ptr<EncryptionStream> s = *stream;
      Bytes two(2);
      auto r = co_await s->readSome(asio::buffer(two));
      EXPECT_EQ(r.bytes, 2u);
      const Bytes ab = {'a', 'b'};
      EXPECT_EQ(two, ab);
      // Vision saw its direct command: from here on the stream is raw.
      raw->switchReadsToRaw();
      Bytes rest(1 + 5 + 2 + 16 + inner.size());
      auto all = co_await readExactly(*s, asio::buffer(rest));
      EXPECT_FALSE(all.ec);
      EXPECT_EQ(rest[0], 'c');  // decrypted, not yet read
      // Then the second record as it came (now raw; its header unmasked in random), then the
      // inner record in the clear.
      const Bytes recordType = {0x17, 0x03, 0x03};
      EXPECT_EQ(Bytes(rest.begin() + 1, rest.begin() + 4), recordType);
      EXPECT_EQ(Bytes(rest.end() - static_cast<std::ptrdiff_t>(inner.size()), rest.end()), inner);
      // More raw bytes from beneath, still unmasked in step.
      Bytes more = innerRecord(7, 'S');
      Bytes wireMore = more;
      if (random) {
        // The server's mask has run over everything before: learn the plain stream it sent,
        // then mask that and `more` in one go, to the same keystream position.
        HeaderXor mask(CtrStream::create(server.key, server.ticket).value(), HeaderXor::Direction::outgoing);
        Bytes plainBefore(downlink.begin() + 40, downlink.end());
        HeaderXor unmask(CtrStream::create(server.key, server.ticket).value(), HeaderXor::Direction::incoming);
        unmask.apply(plainBefore);
        plainBefore.insert(plainBefore.end(), more.begin(), more.end());
        mask.apply(plainBefore);
        wireMore.assign(plainBefore.end() - static_cast<std::ptrdiff_t>(more.size()), plainBefore.end());
      }
      co_await writeAll(*pipe.far, asio::buffer(wireMore));
      Bytes gotMore(more.size());
      auto m = co_await readExactly(*s, asio::buffer(gotMore));
      EXPECT_FALSE(m.ec);
      EXPECT_EQ(gotMore, more);

      // Writes: one record sealed, then raw (masked headers in random).
      const Bytes xy = {'x', 'y'};
      co_await writeAll(*s, asio::buffer(xy));
      auto ec = co_await raw->switchWritesToRaw();
      EXPECT_FALSE(ec);
      const Bytes up = innerRecord(9, 'U');
      co_await writeAll(*s, asio::buffer(up));
      Bytes wire(5 + 2 + 16 + up.size());
      auto u = co_await readExactly(*pipe.far, asio::buffer(wire));
      EXPECT_FALSE(u.ec);
      if (random) {
        HeaderXor unmask(CtrStream::create(server.key, server.c2sIv).value(), HeaderXor::Direction::incoming);
        unmask.apply(wire);
      }
      RecordOpener opener(CountingAead::create(kAlg, kC2s, server.key).value(), server.key, kAlg);
      Bytes plain;
      auto step = opener.open(wire, plain);
      EXPECT_EQ(step.verdict, RecordOpener::Verdict::opened);
      EXPECT_EQ(plain, xy);
      EXPECT_EQ(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(step.consumed), wire.end()), up);
      s->close();
    }());
  }
}

}  // namespace
}  // namespace quillon::core::encryption
