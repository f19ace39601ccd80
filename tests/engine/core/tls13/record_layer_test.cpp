// The record layer and the handshake's refusals against a scripted server on an in-memory pipe:
// what real servers send (padding, empty records, tickets, key updates, alerts), what broken
// ones send (a bad Finished, oversized records, garbage, truncated flights), and the order in
// which raw access yields bytes.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

#include "core/security/raw_access.h"
#include "core/security/tls13/tls13_client.h"
#include "core/security/tls13/tls13_constants.h"
#include "core/security/tls13/tls13_error.h"
#include "core/stream/pipe.h"
#include "scripted_server.h"
#include "test_support.h"

namespace quillon::core::tls13 {
namespace {

using Bytes = std::vector<unsigned char>;
using test::ScriptedServer;
using test::ServerScript;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Parts are laid end to end in the order given. The tests use it to put several records into one
// write, so the client may find them all buffered at once.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The callback approves whatever certificate it is given, which lets the scripted server's
// self-signed one through. The handshake's other checks stay in force: the refusal test below uses
// these same options and still expects bad signatures and a bad Finished to be turned down.
ClientOptions acceptingAnyCertificate() {
  ClientOptions o;
  o.hello.serverName = "scripted.test";
  o.verifyPeer = [](const PeerView&) { return okStatus(); };
  return o;
}

// What a handshake ended with (default-constructible, as the test pool needs).
struct Handshaken {
  // Starts as an error, so a result that was never filled in cannot pass for a session.
  Result<Session> session = Error("not run");
};

// Both parameters are taken by value, so they live in the coroutine frame for as long as the
// handshake is suspended. Nothing cancels the scope made here; the cancel test brings its own.
asio::awaitable<Handshaken> clientSide(StreamPtr transport, ClientOptions options) {
  CancelScopePtr scope = CancelScope::make();
  auto session = co_await handshake(transport, std::move(options), scope);
  co_return Handshaken{std::move(session)};
}

// Reads until `n` bytes came or the stream ended.
asio::awaitable<std::pair<Bytes, error_code>> readBytes(Stream& s, std::size_t n) {
  // Each read asks for no more than what is still lacking, so bytes beyond `n` stay in the stream
  // for the next call. Bytes that arrive together with an error are kept, and the caller gets them
  // beside the error.
  Bytes out;
  Bytes buf(n);
  while (out.size() < n) {
    auto r = co_await s.readSome(asio::buffer(buf.data(), n - out.size()));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(r.bytes));
    if (r.ec) co_return std::pair{out, r.ec};
  }
  co_return std::pair{out, error_code{}};
}

// Each connect() replaces the server, so a test that loops over cases starts each one with new
// keys and sequence numbers. Afterwards the tests reach the server's side through server_: seal()
// builds records, raw() is the pipe below TLS, and records() decrypts what the client sent.
class RecordLayer : public ::testing::Test {
 protected:
  // Both handshakes; the client's session, or the client's error.
  Result<Session> connect(ServerScript script = {}, ClientOptions options = acceptingAnyCertificate()) {
    auto pipe = makePipe();
    server_ = std::make_unique<ScriptedServer>(script);
    // The server runs on its own strand while the client's handshake is awaited below, since each
    // side waits for messages of the other and neither could finish alone.
    auto serverDone = asio::co_spawn(asio::make_strand(pool_.io()), server_->handshake(pipe.far), asio::use_future);
    StreamPtr near = pipe.near;
    auto done = pool_.run(clientSide(near, std::move(options)));
    // Waits until the server's coroutine has returned. It works on server_ through a plain
    // pointer, so it must be over before a later connect() replaces that object, and before the
    // test calls seal(), which uses state the handshake sets.
    serverOk_ = serverDone.get();
    return std::move(done.session);
  }
  // A failed ASSERT in this helper returns from the helper only; the calling test goes on and
  // fails at its next check.
  void serverWrites(const Bytes& bytes) {
    auto w = pool_.run(writeAll(server_->raw(), asio::buffer(bytes)));
    ASSERT_FALSE(w.ec);
  }

  // Declared ahead of server_, so it is destroyed after it and outlasts the server's streams.
  core::test::IoPool pool_;
  std::unique_ptr<ScriptedServer> server_;
  bool serverOk_ = false;
};

TEST_F(RecordLayer, ReadsPaddedEmptyAndTicketRecordsAsTheirData) {
  auto session = connect();
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE(serverOk_) << server_->why();
  EXPECT_EQ(session->alpn, "");
  Bytes ticket = {kNewSessionTicket, 0, 0, 13, 0, 0, 0, 60, 1, 2, 3, 4, 0, 0, 1, 9, 0, 0};
  // The length byte counts what follows the 4-byte header: 18 bytes in all give 14.
  ticket[3] = static_cast<unsigned char>(ticket.size() - 4);
  // Every seal() takes the next sequence number, so records must be sealed in the order they are
  // sent. The braces guarantee this: an initializer list is evaluated from left to right, which
  // ordinary function arguments are not. Here the five records get numbers 0 to 4.
  serverWrites(
      join({server_->seal(kContentApplicationData, text("hello"), 300), server_->seal(kContentApplicationData, {}),
            server_->seal(kContentHandshake, ticket), server_->seal(kContentApplicationData, {}, 40),
            server_->seal(kContentApplicationData, text("world"))}));
  // Ten bytes can be reached only by reading past the three records between the two words. An
  // empty record must neither end the stream nor leave the read waiting.
  auto [got, ec] = pool_.run(readBytes(*session->stream, 10));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, text("helloworld"));
  // close_notify ends the stream cleanly, and keeps ending it.
  serverWrites(server_->seal(kContentAlert, {1, kAlertCloseNotify}));
  auto [rest, end] = pool_.run(readBytes(*session->stream, 1));
  EXPECT_EQ(end, asio::error::eof);
  auto [again, end2] = pool_.run(readBytes(*session->stream, 1));
  EXPECT_EQ(end2, asio::error::eof);
}

// Records the server sends right behind its Finished reach the client before it has sent its
// own: they wait, undecrypted, until the handshake has moved to the application keys. Empty
// ones (REALITY's stand-ins for the site's tickets and first frames) bring nothing, tickets
// are dropped, 0.5-RTT data is data; reads of any size see the same bytes.
TEST_F(RecordLayer, TakesWhatArrivesWithTheServersFinished) {
  Bytes ticket = {kNewSessionTicket, 0, 0, 13, 0, 0, 0, 60, 1, 2, 3, 4, 0, 0, 1, 9, 0, 0};
  ticket[3] = static_cast<unsigned char>(ticket.size() - 4);
  const Bytes settings = {0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 100};
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, Bytes>> records;
    Bytes data;  // what the client reads of them
  };
  // The 20000 byte entry is more than the 16384 bytes one record may carry, so it goes out as two
  // records, and the client has to join them again.
  const Case cases[] = {
      {"one empty record", {{kContentApplicationData, {}}}, {}},
      {"empty records, many", std::vector<std::pair<std::uint8_t, Bytes>>(40, {kContentApplicationData, Bytes{}}), {}},
      {"a ticket", {{kContentHandshake, ticket}}, {}},
      {"0.5-RTT data", {{kContentApplicationData, settings}}, settings},
      {"tickets, empty records and data mixed",
       {{kContentHandshake, ticket},
        {kContentApplicationData, {}},
        {kContentHandshake, ticket},
        {kContentApplicationData, settings},
        {kContentApplicationData, {}},
        {kContentApplicationData, Bytes(20000, 'x')}},
       join({settings, Bytes(20000, 'x')})},
  };
  for (const auto& c : cases) {
    // Reads of one byte make the stream keep the rest of a decrypted record between calls. Reads
    // of 64 KiB offer more room than any record fills.
    for (std::size_t readSize : {std::size_t{1}, std::size_t{64 * 1024}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(readSize));
      ServerScript script;
      script.withFinished = c.records;
      auto session = connect(script);
      ASSERT_TRUE(session) << session.error().text();
      ASSERT_TRUE(serverOk_) << server_->why();
      // Then ordinary data under the same key, and both ways.
      serverWrites(server_->seal(kContentApplicationData, text("after")));
      // "after" is sealed by the server's own sealer, while the records before it went through its
      // record stream. It decrypts only if the sealer counted those records correctly.
      const Bytes want = join({c.data, text("after")});
      Bytes got;
      Bytes buf(readSize);
      // A read may return less than the buffer holds, so the loop goes by the total. Surplus bytes
      // in the last read would show in the comparison below.
      while (got.size() < want.size()) {
        auto r = pool_.run(session->stream->readSome(asio::buffer(buf)));
        ASSERT_FALSE(r.ec) << r.ec.message();
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(r.bytes));
      }
      EXPECT_EQ(got, want);
      // The temporary buffer lives until the end of this statement, and run() returns only when
      // the write is done, so the coroutine never sees it freed.
      auto w = pool_.run(writeAll(*session->stream, asio::buffer(text("up"))));
      ASSERT_FALSE(w.ec);
      auto [upEc, up] = pool_.run(server_->records().readRecord());
      EXPECT_FALSE(upEc) << upEc.message();
      EXPECT_EQ(Bytes(up.content.begin(), up.content.end()), text("up"));
    }
  }
}

TEST_F(RecordLayer, EndsWithTheRightErrorOnBadRecords) {
  struct Case {
    const char* name;
    // A function and not ready bytes, because sealing needs the keys of the connection that the
    // loop makes for this case.
    std::function<Bytes(ScriptedServer&)> records;
    std::string error;
  };
  std::vector<Case> cases = {
      {"alert",
       [](ScriptedServer& s) {
         return s.seal(kContentAlert, {2, kAlertInternalError});
       },
       "tls: peer sent alert internal_error"},
      {"oversized ciphertext",
       [](ScriptedServer&) {
         // 0x4101 is 16641, one more than the 16384 + 256 bytes TLS 1.3 allows for a protected
         // record. The next case passes this outer limit, with 16385 + 1 + 16 = 16402 bytes, and
         // is too long only once decrypted.
         Bytes r = {kContentApplicationData, 3, 3, 0x41, 0x01};
         r.resize(5 + 0x4101, 0xee);
         return r;
       },
       "tls: record overflow"},
      {"oversized plaintext inside",
       [](ScriptedServer& s) { return s.seal(kContentApplicationData, Bytes(kMaxPlaintext + 1, 'x')); },
       "tls: record overflow"},
      {"tampered",
       [](ScriptedServer& s) {
         Bytes r = s.seal(kContentApplicationData, text("data"));
         // Index 7 is the third byte after the 5-byte header. The header stays intact, so the
         // record is read in full and fails only at its authentication tag.
         r[7] ^= 1;
         return r;
       },
       "tls: record authentication failed"},
      {"handshake in the clear",
       [](ScriptedServer&) { return Bytes{kContentHandshake, 3, 3, 0, 4, kFinished, 0, 0, 0}; },
       "tls: unexpected message"},
      {"all padding",
       [](ScriptedServer& s) {
         // The inner plaintext is the type byte 0 and ten zeros of padding, eleven zeros in all.
         // Looking backwards for the last byte that is not zero, which is where the type stands,
         // finds none.
         Bytes r = s.seal(0, {}, 10);  // no content type at all
         return r;
       },
       "tls: unexpected message"},
      {"unknown post-handshake message",
       [](ScriptedServer& s) {
         // A complete message with an empty body, so it is refused for its type and not for its
         // framing.
         return s.seal(kContentHandshake, {kCertificateRequest, 0, 0, 0});
       },
       "tls: unexpected message"},
      {"truncated record then end",
       [](ScriptedServer& s) {
         Bytes r = s.seal(kContentApplicationData, text("data"));
         // The header announces 21 bytes, which are 4 of data, 1 of type and 16 of tag, but only
         // 18 come before the end of the stream.
         r.resize(r.size() - 3);
         return r;
       },
       "tls: malformed record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = connect();
    ASSERT_TRUE(session) << session.error().text();
    serverWrites(c.records(*server_));
    // The truncated record needs this end: without it the client would go on waiting for the
    // missing bytes. The other cases must report their own error before they get to the end.
    pool_.run(server_->raw().shutdownWrite());
    auto [got, ec] = pool_.run(readBytes(*session->stream, 1));
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(ec.message(), c.error);
    // The failure stays.
    auto [again, ec2] = pool_.run(readBytes(*session->stream, 1));
    // The bad record is consumed by now, so the same error can come back only if the stream
    // remembers it.
    EXPECT_EQ(ec2, ec);
  }
}

TEST_F(RecordLayer, AnswersAKeyUpdateAndFollowsTheNewKeys) {
  auto session = connect();
  ASSERT_TRUE(session) << session.error().text();
  // Sealed before the keys are rotated, because a KeyUpdate itself still travels under the old
  // key. With the two steps swapped the client could not decrypt it.
  Bytes update = server_->seal(kContentHandshake, {kKeyUpdate, 0, 0, 1, 1});  // update_requested
  server_->rotateWriteKeys();
  // Both records go in one write, so the client may already hold the second one when it handles
  // the update. It must still decrypt that one with the new key.
  serverWrites(join({update, server_->seal(kContentApplicationData, text("after"))}));
  auto [got, ec] = pool_.run(readBytes(*session->stream, 5));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, text("after"));

  // The answer precedes the client's next data, under the old key; the data under the new one.
  auto w = pool_.run(writeAll(*session->stream, asio::buffer(std::string("up"))));
  ASSERT_FALSE(w.ec);
  auto [ec1, first] = pool_.run(server_->records().readRecord());
  ASSERT_FALSE(ec1) << ec1.message();
  EXPECT_EQ(first.type, kContentHandshake);
  // The last byte is 0, update not requested. An answer that asked for an update in turn would set
  // the two sides answering each other without end.
  EXPECT_EQ(Bytes(first.content.begin(), first.content.end()), (Bytes{kKeyUpdate, 0, 0, 1, 0}));
  // Must stand between the two reads: the answer was sealed with the client's old key, its data
  // with the next one.
  server_->rotateReadKeys();
  auto [ec2, second] = pool_.run(server_->records().readRecord());
  ASSERT_FALSE(ec2) << ec2.message();
  EXPECT_EQ(second.type, kContentApplicationData);
  EXPECT_EQ(Bytes(second.content.begin(), second.content.end()), text("up"));
}

TEST_F(RecordLayer, LargeWritesBecomeFullRecords) {
  auto session = connect();
  ASSERT_TRUE(session) << session.error().text();
  // 3 * 16384 + 100 = 49252 bytes, which need three full records and one of 100.
  Bytes big(3 * kMaxPlaintext + 100);
  // The pattern changes from byte to byte, so a lost or repeated byte at a record boundary shows
  // in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
  auto w = pool_.run(writeAll(*session->stream, asio::buffer(big)));
  ASSERT_FALSE(w.ec);
  Bytes received;
  std::vector<std::size_t> sizes;
  while (received.size() < big.size()) {
    auto [ec, record] = pool_.run(server_->records().readRecord());
    ASSERT_FALSE(ec) << ec.message();
    // Each record's length is noted as well, since the joined bytes would look the same however
    // the client had split them.
    sizes.push_back(record.content.size());
    received.insert(received.end(), record.content.begin(), record.content.end());
  }
  EXPECT_EQ(received, big);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kMaxPlaintext, kMaxPlaintext, kMaxPlaintext, 100}));
}

TEST_F(RecordLayer, RawReadsYieldPlaintextThenCiphertextThenTransport) {
  auto session = connect();
  ASSERT_TRUE(session) << session.error().text();
  RawAccess* raw = rawAccessOf(*session->stream);
  ASSERT_NE(raw, nullptr);
  // Sealed in separate statements, and so in sending order. `second` is kept because its encrypted
  // form is what the client should read later on.
  Bytes first = server_->seal(kContentApplicationData, text("hello"));
  Bytes second = server_->seal(kContentApplicationData, text("world"));
  serverWrites(join({first, second, text("RAW!")}));
  // Leaves "lo" decrypted but unread inside the client, with the second record still encrypted
  // behind it.
  auto [head, ec] = pool_.run(readBytes(*session->stream, 3));
  ASSERT_FALSE(ec);
  EXPECT_EQ(head, text("hel"));
  raw->switchReadsToRaw();
  // What was decrypted comes first as plaintext, then everything after it just as it was sent. The
  // second record is 5 + 5 + 1 + 16 = 27 bytes, so 2 + 27 + 4 = 33 bytes are expected.
  Bytes expected = join({text("lo"), second, text("RAW!")});
  auto [rest, ec2] = pool_.run(readBytes(*session->stream, expected.size()));
  ASSERT_FALSE(ec2);
  EXPECT_EQ(rest, expected);
  // The buffered bytes are used up by now, so this read has to reach the transport itself, and
  // these bytes carry no record header.
  serverWrites(text("more"));
  auto [more, ec3] = pool_.run(readBytes(*session->stream, 4));
  EXPECT_EQ(more, text("more"));
}

TEST_F(RecordLayer, RawWritesGoOutUnencryptedAfterTheRecordsBefore) {
  auto session = connect();
  ASSERT_TRUE(session) << session.error().text();
  RawAccess* raw = rawAccessOf(*session->stream);
  ASSERT_NE(raw, nullptr);
  auto w = pool_.run(writeAll(*session->stream, asio::buffer(std::string("abc"))));
  ASSERT_FALSE(w.ec);
  // The call is awaited before the next write, so "abc" is out as a record before anything
  // unencrypted follows. It yields an error code, false when all went well.
  EXPECT_FALSE(pool_.run(raw->switchWritesToRaw()));
  w = pool_.run(writeAll(*session->stream, asio::buffer(std::string("xyz"))));
  ASSERT_FALSE(w.ec);
  auto [ec, record] = pool_.run(server_->records().readRecord());
  ASSERT_FALSE(ec);
  EXPECT_EQ(Bytes(record.content.begin(), record.content.end()), text("abc"));
  // The server's record layer may have taken the raw bytes in with the record: it gives them
  // back raw.
  server_->records().switchReadsToRaw();
  // The record stream is itself a Stream, so the same helper reads from it as from the client's
  // session.
  auto [rawBytes, ec2] = pool_.run(readBytes(server_->records(), 3));
  EXPECT_EQ(rawBytes, text("xyz"));
}

TEST_F(RecordLayer, HandshakeRefusesWhatTheServerMayNotSend) {
  struct Case {
    const char* name;
    ServerScript script;
    std::string error;
  };
  auto script = [](auto change) {
    ServerScript s;
    // The client gives up before it sends its Finished. A server that waited for one would hold up
    // connect(), which does not return before the server does.
    s.requireClientFinished = false;
    change(s);
    return s;
  };
  // The server's key is always Ed25519. Its two scheme cases differ in kind: rsa_pkcs1 is not
  // accepted for a TLS 1.3 handshake signature at all, while the ECDSA scheme is acceptable by
  // itself but does not fit this key.
  std::vector<Case> cases = {
      {"bad Finished", script([](ServerScript& s) { s.corruptFinished = true; }),
       "tls: the server's Finished is invalid"},
      {"ALPN not offered", script([](ServerScript& s) { s.alpn = "spdy/1"; }),
       "tls: the server selected an application protocol that was not offered"},
      {"rsa_pkcs1 in CertificateVerify", script([](ServerScript& s) { s.certificateVerifyScheme = kRsaPkcs1Sha256; }),
       "tls: the server signed with a scheme that is not accepted"},
      {"scheme of another key", script([](ServerScript& s) { s.certificateVerifyScheme = kEcdsaSecp256r1Sha256; }),
       "tls: signature scheme does not match the server certificate's key"},
      {"bad signature", script([](ServerScript& s) { s.corruptSignature = true; }),
       "tls: the server's CertificateVerify signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = connect(c.script);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), c.error);
  }
  // The counterpart of the ALPN case: with the same client options "h2" is taken, so that refusal
  // depends on the protocol chosen and not on the extension being there.
  ServerScript h2;
  h2.alpn = "h2";
  auto session = connect(h2);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->alpn, "h2");
}

// A HelloRetryRequest with a cookie and no group: the second hello keeps its shares, echoes
// the cookie, and both sides agree on the transcript that starts with message_hash.
TEST_F(RecordLayer, CookieOnlyRetryCompletes) {
  ServerScript retry;
  // A cookie that is not empty is what makes the server send a retry. It also checks the echo
  // itself and reports a mismatch through why().
  retry.retryCookie = {0xc0, 0x0c, 0x1e};
  auto session = connect(retry);
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE(serverOk_) << server_->why();
  // Data after the handshake decrypts only if both sides derived their application keys from the
  // same transcript, retry included.
  serverWrites(server_->seal(kContentApplicationData, text("ok")));
  auto [got, ec] = pool_.run(readBytes(*session->stream, 2));
  EXPECT_EQ(got, text("ok"));
}

// A server that answers the ClientHello with fixed bytes, then ends its side.
asio::awaitable<void> replyWith(std::shared_ptr<PipeEnd> far, Bytes reply) {
  // Five bytes, the length of a record header, show that the ClientHello has begun. The rest of it
  // stays unread in the pipe.
  Bytes hello(5);
  auto r = co_await readExactly(*far, asio::buffer(hello));
  if (r.ec) co_return;
  // An empty reply is skipped, which leaves only the shutdown: the "closed at once" case.
  if (!reply.empty()) co_await writeAll(*far, asio::buffer(reply));
  co_await far->shutdownWrite();
}

asio::awaitable<Handshaken> againstBytes(Bytes reply) {
  auto pipe = makePipe();
  // The replying side is detached, so nobody waits for it. It owns its end of the pipe and its
  // bytes by value and needs nothing from this frame.
  asio::co_spawn(co_await asio::this_coro::executor, replyWith(pipe.far, std::move(reply)), asio::detached);
  StreamPtr near = pipe.near;
  auto done = co_await clientSide(near, acceptingAnyCertificate());
  co_return done;
}

// The length goes high byte first: a body of 300 bytes gives 1, 44. No keys are involved, so this
// makes plaintext records only.
Bytes record(std::uint8_t type, const Bytes& body) {
  Bytes r = {type, 3, 3, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// Builds the message by hand, so that it can be wrong in ways the scripted server cannot. Without
// extensions the body is 2 + 32 + 1 + 2 + 1 + 2 = 40 bytes. The top byte of the message length is
// fixed at 0, so a body must stay below 65536 bytes.
Bytes serverHelloMessage(std::uint16_t suite, const Bytes& extensions) {
  Bytes body = {3, 3};
  body.insert(body.end(), 32, 0x11);
  body.push_back(0);  // session id not echoed
  body.push_back(static_cast<unsigned char>(suite >> 8));
  body.push_back(static_cast<unsigned char>(suite));
  body.push_back(0);
  body.push_back(static_cast<unsigned char>(extensions.size() >> 8));
  body.push_back(static_cast<unsigned char>(extensions.size()));
  body.insert(body.end(), extensions.begin(), extensions.end());
  Bytes m = {kServerHello, 0, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

TEST(HandshakeFlights, BrokenServerFlightsFailWithAReason) {
  core::test::IoPool pool;
  // 0x4001 is 16385, one over the plaintext limit. All the announced bytes follow, so the size is
  // the only thing wrong.
  Bytes oversized = {kContentHandshake, 3, 3, 0x40, 0x01};
  oversized.resize(5 + 0x4001, 0);
  // The header announces 100 bytes, but only 10 follow before the server ends its side.
  Bytes truncated = {kContentHandshake, 3, 3, 0, 100};
  truncated.resize(15, 2);
  struct Case {
    const char* name;
    Bytes reply;
    // The order of the client's checks shows in these cases. Read as a header, "HTTP/" would
    // announce 0x502f = 20527 bytes, yet the error must be about the type and not the size. The
    // session id case carries an extension that gets it past the version check, where the TLS 1.2
    // case stops.
    std::string error;
  } cases[] = {
      {"closed at once", {}, "tls: server closed the connection during the handshake"},
      {"http instead of tls", text("HTTP/1.1 400 Bad Request\r\n\r\n"), "tls: unexpected message"},
      {"truncated record", truncated, "tls: malformed record"},
      {"oversized plaintext record", oversized, "tls: record overflow"},
      {"alert", record(kContentAlert, {2, kAlertHandshakeFailure}), "tls: server sent alert handshake_failure"},
      {"tls 1.2 server hello", record(kContentHandshake, serverHelloMessage(0xc02f, {})),
       "tls: the server does not support TLS 1.3 (it chose TLS 1.2 or older)"},
      {"server hello too short", record(kContentHandshake, {kServerHello, 0, 0, 2, 3, 3}),
       "tls: malformed ServerHello"},
      {"session id not echoed", record(kContentHandshake, serverHelloMessage(kAes128GcmSha256, {0, 43, 0, 2, 3, 4})),
       "tls: the server did not echo the session id"},
      {"encrypted data before any keys", record(kContentApplicationData, Bytes(40, 1)), "tls: unexpected message"},
      {"wrong first message", record(kContentHandshake, {kFinished, 0, 0, 1, 0}), "tls: expected ServerHello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::move(pool.run(againstBytes(c.reply)).session);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(), c.error);
  }
}

TEST(HandshakeFlights, CancelClosesAHangingHandshake) {
  core::test::IoPool pool;
  auto pipe = makePipe();
  CancelScopePtr scope = CancelScope::make();
  // The lambdas capture nothing and take all they use as parameters, which are copied into the
  // coroutine frame. Captures would live in the lambda object instead and could be gone when the
  // coroutine resumes.
  auto task = [](StreamPtr near, CancelScopePtr s) -> asio::awaitable<Handshaken> {
    auto session = co_await handshake(near, acceptingAnyCertificate(), s);
    co_return Handshaken{std::move(session)};
  };
  // The cancel comes once the ClientHello is out, while the handshake waits for an answer that
  // never comes.
  auto canceller = [](StreamPtr far, CancelScopePtr s) -> asio::awaitable<void> {
    // One byte is enough to know that the client has started sending.
    unsigned char first[1];
    co_await far->readSome(asio::buffer(first));
    s->cancel();
  };
  asio::co_spawn(asio::make_strand(pool.io()), canceller(pipe.far, scope), asio::detached);
  StreamPtr near = pipe.near;
  auto session = std::move(pool.run(task(near, scope), std::chrono::seconds(10)).session);
  ASSERT_FALSE(session);
  // The text must name the cancel, and not whatever error the closed transport gave to the pending
  // read.
  EXPECT_EQ(session.error().text(), "connection cancelled");
}

}  // namespace
}  // namespace quillon::core::tls13
