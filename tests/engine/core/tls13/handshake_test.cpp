// Our TLS 1.3 client against OpenSSL's s_server and the reference server on loopback: every
// suite, the groups with and without a HelloRetryRequest, the post-quantum hybrid, each kind of
// server key, ALPN, a certificate request, and the refusals (wrong name, unknown CA, a TLS
// 1.2-only server).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <string>
#include <vector>

#include "core/security/tls.h"
#include "core/security/tls13/messages.h"
#include "core/security/tls13/tls13_client.h"
#include "core/security/tls13/tls13_constants.h"
#include "core/stream/socket_stream.h"
#include "lab_process.h"
#include "peer_process.h"
#include "reference_server.h"
#include "support/require.h"
#include "test_ca.h"
#include "test_support.h"

namespace quillon::core::tls13 {
namespace {

using test::IoPool;
using test::PeerProcess;
using test::TempDir;
using test::TestCa;

// Holds the paths of the two PEM files, not their contents, because run() hands them to s_server
// as its -cert and -key arguments.
struct Leaf {
  std::string cert, key;
};

// A leaf for localhost of the given key kind ("rsa", "p384", "ed25519"), signed by the test CA.
Leaf makeLeaf(const std::string& dir, const TestCa& ca, const std::string& kind) {
  // The kind is also the file name, so "rsa" gives rsa.crt and rsa.key, and the three kinds can
  // share one directory without overwriting each other.
  Leaf leaf{dir + "/" + kind + ".crt", dir + "/" + kind + ".key"};
  // Only "rsa" and "p384" are compared; a kind with another spelling falls through to an Ed25519
  // key without an error.
  std::string newKey = kind == "rsa"    ? "-newkey rsa:2048"
                       : kind == "p384" ? "-newkey ec -pkeyopt ec_paramgen_curve:secp384r1"
                                        : "-newkey ed25519";
  const std::string q = " >/dev/null 2>&1";
  // The first command writes the key and the request, the second signs that request, so && keeps
  // the second from running on files that were not made. The signing reads ca.key and server.ext
  // from dir, so SetUpTestSuite calls makeTestCa on the same directory before the first leaf.
  bool ok =
      test::runCommand("openssl req " + newKey + " -nodes -keyout " + leaf.key + " -out " + dir + "/" + kind +
                       ".csr -subj /CN=localhost" + q) == 0 &&
      test::runCommand("openssl x509 -req -in " + dir + "/" + kind + ".csr -CA " + ca.caFile + " -CAkey " + dir +
                       "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/server.ext -out " + leaf.cert + q) == 0;
  // A fatal ASSERT needs a function that returns void, so a failure is only recorded here and the
  // paths are returned even if no file stands behind them.
  EXPECT_TRUE(ok) << kind;
  return leaf;
}

struct Outcome {
  // Starts as an error so that a coroutine that returns before its handshake, such as the one for
  // the reference server when its connect fails, reads as a failed session and not as an empty
  // success.
  Result<Session> session = Error("not run");
  std::string reply;  // what the server's -www page said, up to its close_notify
  error_code end;     // how the reading ended
};

// Connects, runs the handshake, sends one HTTP request over the resulting stream and reads until
// the stream reports an error. Failures come back inside Outcome, so a test has to check session
// before reply and end mean anything. The options are taken by value because a coroutine's
// parameters live in its frame, which keeps them valid across each co_await.
asio::awaitable<Outcome> connectAndGet(unsigned short port, ClientOptions options) {
  Outcome out;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] =
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    out.session = Error("connect: " + cec.message());
    co_return out;
  }
  StreamPtr transport = std::make_shared<SocketStream>(std::move(socket));
  CancelScopePtr scope = CancelScope::make();
  out.session = co_await handshake(transport, std::move(options), scope);
  if (!out.session) co_return out;
  StreamPtr stream = out.session->stream;
  // asio::buffer only points at the characters and does not copy them, so the string has to
  // outlive the suspended write; static storage sees to that.
  static const std::string request = "GET / HTTP/1.0\r\n\r\n";
  auto w = co_await writeAll(*stream, asio::buffer(request));
  if (w.ec) {
    out.end = w.ec;
    co_return out;
  }
  std::vector<char> buf(4096);
  for (;;) {
    auto r = co_await stream->readSome(asio::buffer(buf));
    // The bytes are appended before the error is looked at, since one read may return its last
    // data together with the error. Testing r.ec first would cut the end off the page.
    out.reply.append(buf.data(), r.bytes);
    if (r.ec) {
      // An error is the only way out of the loop, so even a good run ends with one: a clean close
      // shows as eof, which CompletesAndCarriesData insists on.
      out.end = r.ec;
      break;
    }
  }
  stream->close();
  co_return out;
}

// Puts Ed25519 into the sent signature_algorithms in place of rsa_pkcs1_sha512 (same length),
// leaving the hello's record of what was offered alone: the handshake must accept an Ed25519
// CertificateVerify that its fingerprint does not list.
Status offerEd25519OnTheWire(BuiltHello& hello) {
  auto view = parseClientHello(hello.message);
  if (!view) return view.error();
  const Extension* sigalgs = findExtension(view->extensions, kExtSignatureAlgorithms);
  if (!sigalgs) return Error("no signature_algorithms");
  // The subtraction only makes sense because the parsed extension body points into hello.message
  // itself; a parser that copied the body would make this offset meaningless.
  std::size_t offset = static_cast<std::size_t>(sigalgs->body.data() - hello.message.data());
  // The body opens with the two-byte length of the list, hence offset + 2, and each scheme after
  // it takes two bytes. With the body 00 04 04 03 06 01 the loop looks at 04 03, then finds 06 01
  // and turns it into 08 07. The bound on i + 1 keeps it from reading half an entry at the end.
  for (std::size_t i = offset + 2; i + 1 < offset + sigalgs->body.size(); i += 2) {
    if (hello.message[i] == 0x06 && hello.message[i + 1] == 0x01) {
      hello.message[i] = 0x08;
      hello.message[i + 1] = 0x07;
      return okStatus();
    }
  }
  // Reports that the hello went out of here unchanged, so that a layout without this scheme is not
  // mistaken for a successful rewrite.
  return Error("rsa_pkcs1_sha512 not offered");
}

// The CA and the leaves are made once for the whole suite, because each leaf costs two openssl
// processes, while GoogleTest builds a fresh fixture object, and with it a fresh pool_, for every
// test.
class HandshakeAgainstServers : public ::testing::Test {
 protected:
  // The order matters: the directory comes first, then the CA written into it, then the leaves
  // signed by that CA. SSL_CERT_FILE is a setting of the whole process, made here so that it is in
  // place before the first handshake.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ca_ = new TestCa;
    ASSERT_TRUE(test::makeTestCa(dir_->path(), *ca_));
    rsa_ = new Leaf(makeLeaf(dir_->path(), *ca_, "rsa"));
    p384_ = new Leaf(makeLeaf(dir_->path(), *ca_, "p384"));
    ed25519_ = new Leaf(makeLeaf(dir_->path(), *ca_, "ed25519"));
    ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  }
  // Deleting a null pointer does nothing, so leaves that a failed setup never made need no check.
  static void TearDownTestSuite() {
    delete rsa_;
    delete p384_;
    delete ed25519_;
    delete ca_;
    delete dir_;
  }

  // Each call starts a new s_server with the common arguments plus serverArgs, and the local
  // variable server is held until the client coroutine has finished.
  Outcome run(const std::vector<std::string>& serverArgs, const std::string& cert, const std::string& key,
              ClientOptions options) {
    unsigned short port = 0;
    // The port is captured by reference and set whenever a command is built, so after the call it
    // matches the last command that startOnFreePorts asked for.
    auto server = test::startOnFreePorts(1, [&](const std::vector<unsigned short>& p) {
      port = p[0];
      // With -www the server answers a GET with a status page of its own and then closes, which
      // gives connectAndGet both data to read and an end to wait for.
      std::vector<std::string> args = {
          "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key, "-www", "-quiet"};
      args.insert(args.end(), serverArgs.begin(), serverArgs.end());
      return test::PeerCommand{"/usr/bin/openssl", args, dir_->path() + "/s_server.log"};
    });
    // The server's log is attached because the client would otherwise show no more than a failed
    // connect; run() returns a value, so it cannot stop here with ASSERT.
    EXPECT_TRUE(server) << test::slurp(dir_->path() + "/s_server.log");
    return pool_.run(connectAndGet(port, std::move(options)));
  }

  // An empty alpn list does not mean that no protocol is offered: the case "alpn h2" uses
  // localhost() without arguments and still expects h2 to be agreed.
  static ClientOptions localhost(std::vector<std::string> alpn = {}) {
    ClientOptions o;
    o.hello.serverName = "localhost";
    o.hello.alpn = std::move(alpn);
    return o;
  }

  IoPool pool_;
  static TempDir* dir_;
  static TestCa* ca_;
  static Leaf *rsa_, *p384_, *ed25519_;
};

TempDir* HandshakeAgainstServers::dir_ = nullptr;
TestCa* HandshakeAgainstServers::ca_ = nullptr;
Leaf* HandshakeAgainstServers::rsa_ = nullptr;
Leaf* HandshakeAgainstServers::p384_ = nullptr;
Leaf* HandshakeAgainstServers::ed25519_ = nullptr;

// Each row gives the extra server arguments, the certificate and key, the client options and the
// expected ALPN result, where "" means that none was agreed. A server limited to P-256 or P-384
// forces the retry that those rows are named after.
TEST_F(HandshakeAgainstServers, CompletesAndCarriesData) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string cert, key;
    ClientOptions client;
    std::string alpn;
  };
  ClientOptions ed = localhost();
  // Only this row rewrites the hello. The same Ed25519 certificate without the rewrite is a row of
  // RefusesWhatItMust, so the pair shows that the rewrite makes the difference.
  ed.rewriteHello = offerEd25519OnTheWire;
  std::vector<Case> cases = {
      {"aes128 x25519 ecdsa-p256",
       {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "X25519"},
       ca_->serverCert,
       ca_->serverKey,
       localhost(),
       ""},
      {"aes256",
       {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       ca_->serverCert,
       ca_->serverKey,
       localhost(),
       ""},
      {"chacha20",
       {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
       ca_->serverCert,
       ca_->serverKey,
       localhost(),
       ""},
      {"p256 after HelloRetryRequest",
       {"-tls1_3", "-groups", "P-256"},
       ca_->serverCert,
       ca_->serverKey,
       localhost(),
       ""},
      {"p384 after HelloRetryRequest",
       {"-tls1_3", "-groups", "P-384"},
       ca_->serverCert,
       ca_->serverKey,
       localhost(),
       ""},
      {"aes256 p256 after HelloRetryRequest",
       {"-tls1_3", "-groups", "P-256", "-ciphersuites", "TLS_AES_256_GCM_SHA384"},
       ca_->serverCert,
       ca_->serverKey,
       localhost(),
       ""},
      {"rsa-pss", {"-tls1_3"}, rsa_->cert, rsa_->key, localhost(), ""},
      {"ecdsa-p384", {"-tls1_3"}, p384_->cert, p384_->key, localhost(), ""},
      {"ed25519 not in the fingerprint", {"-tls1_3"}, ed25519_->cert, ed25519_->key, ed, ""},
      {"alpn h2", {"-tls1_3", "-alpn", "h2"}, ca_->serverCert, ca_->serverKey, localhost(), "h2"},
      {"alpn http/1.1 of two",
       {"-tls1_3", "-alpn", "http/1.1"},
       ca_->serverCert,
       ca_->serverKey,
       localhost({"h2", "http/1.1"}),
       "http/1.1"},
      {"certificate request", {"-tls1_3", "-verify", "1"}, ca_->serverCert, ca_->serverKey, localhost(), ""},
      {"by address",
       {"-tls1_3"},
       ca_->serverCert,
       ca_->serverKey,
       [] {
         ClientOptions o;
         // An IP address in place of a DNS name, so that the certificate has to be matched against
         // an address as well.
         o.hello.serverName = "127.0.0.1";
         return o;
       }(),
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.server, c.cert, c.key, c.client);
    // ASSERT leaves the whole test, so the rows after a failing one are not run; SCOPED_TRACE
    // names the row that failed.
    ASSERT_TRUE(out.session) << out.session.error().text();
    EXPECT_EQ(out.session->alpn, c.alpn);
    // Finding the status line proves that application data passes both ways under the negotiated
    // keys, which a finished handshake alone would not show.
    EXPECT_NE(out.reply.find("HTTP/1.0 200 ok"), std::string::npos) << out.reply.substr(0, 200);
    // The page ends with the server's close_notify: a clean end of stream.
    EXPECT_EQ(out.end, asio::error::eof) << out.end.message();
  }
}

TEST_F(HandshakeAgainstServers, RefusesWhatItMust) {
  struct Case {
    const char* name;
    std::vector<std::string> server;
    std::string cert, key;
    std::string name_;
    std::string error;
  };
  // P-521 fails here although P-384 works above: a server can only ask for a retry with a group
  // that the client listed.
  std::vector<Case> cases = {
      {"certificate for another name",
       {"-tls1_3"},
       ca_->serverCert,
       ca_->serverKey,
       "example.com",
       kTlsHostNameMismatch},
      {"unknown CA", {"-tls1_3"}, ca_->strangerCert, ca_->strangerKey, "localhost", kTlsUnknownAuthority},
      {"TLS 1.2 only", {"-tls1_2"}, ca_->serverCert, ca_->serverKey, "localhost", "does not support TLS 1.3"},
      {"no common suite",
       {"-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_SHA256"},
       ca_->serverCert,
       ca_->serverKey,
       "localhost",
       "handshake_failure"},
      {"no common group",
       {"-tls1_3", "-groups", "P-521"},
       ca_->serverCert,
       ca_->serverKey,
       "localhost",
       "handshake_failure"},
      {"ed25519 when not offered on the wire",
       {"-tls1_3"},
       ed25519_->cert,
       ed25519_->key,
       "localhost",
       "handshake_failure"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.hello.serverName = c.name_;
    // The row for another name sets verifyName as well as serverName, while the certificate was
    // made for localhost; the other rows leave verifyName empty.
    o.verifyName = c.name_ == "example.com" ? "example.com" : "";
    auto out = run(c.server, c.cert, c.key, o);
    ASSERT_FALSE(out.session);
    // A substring is enough, since the error text may carry more words around the expected part.
    EXPECT_NE(out.session.error().text().find(c.error), std::string::npos) << out.session.error().text();
  }
}

TEST_F(HandshakeAgainstServers, VerifierHookReplacesTheChainCheck) {
  ClientOptions o = localhost();
  std::size_t seen = 0;
  std::vector<unsigned char> serverHello;
  o.verifyPeer = [&](const PeerView& v) {
    seen = v.certificates.size();
    // The bytes are copied out because the view only refers to them, and the checks below run
    // after the handshake is over.
    serverHello.assign(v.serverHello.begin(), v.serverHello.end());
    return okStatus();
  };
  // The stranger's certificate would fail the chain check; the hook accepts it.
  auto out = run({"-tls1_3"}, ca_->strangerCert, ca_->strangerKey, o);
  ASSERT_TRUE(out.session) << out.session.error().text();
  EXPECT_EQ(seen, 1u);
  ASSERT_FALSE(serverHello.empty());
  // The first byte is the message type, so the view includes the four-byte handshake header; the
  // reference server test has to skip it before parsing.
  EXPECT_EQ(serverHello[0], kServerHello);

  // This certificate would pass the normal check, so the refusal can only come from the hook,
  // whose text must arrive unchanged.
  ClientOptions refusing = localhost();
  refusing.verifyPeer = [](const PeerView&) -> Status { return Error("not this one"); };
  auto refused = run({"-tls1_3"}, ca_->serverCert, ca_->serverKey, refusing);
  ASSERT_FALSE(refused.session);
  EXPECT_EQ(refused.session.error().text(), "not this one");
}

// The reference server (Go's TLS stack) takes the post-quantum hybrid share: the handshake
// completes on X25519MLKEM768, with the chain still checked and ALPN as the server picks it.
TEST_F(HandshakeAgainstServers, ReferenceServerNegotiatesTheHybridGroup) {
  QUILLON_REQUIRE_PROGRAM("the reference proxy core", QUILLON_XRAY_PATH);
  unsigned short port = 0;
  auto xray = test::startReferenceServer(dir_->path(), 1, [&](const std::vector<unsigned short>& p) {
    port = p[0];
    // The port and the paths are pasted into the JSON without escaping, so a path with a quote or
    // a backslash would break the configuration.
    return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"vless","settings":{"clients":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b"}],"decryption":"none"},)" +
           R"("streamSettings":{"network":"raw","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
           ca_->serverCert + R"(","keyFile":")" + ca_->serverKey + R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})";
  });
  ASSERT_TRUE(xray);
  for (const auto& [alpn, expected] :
       {std::pair<std::vector<std::string>, std::string>{{}, "h2"}, {{"http/1.1"}, "http/1.1"}}) {
    // Declared inside the loop so that a group seen in the first round cannot satisfy the second;
    // if the hook never sets it, the comparison below fails.
    std::optional<std::uint16_t> group;
    ClientOptions o = localhost(alpn);
    // A hook replaces the built-in chain check, so this one calls verifyCertificateChain itself
    // after noting the group.
    o.verifyPeer = [&](const PeerView& v) {
      auto sh = parseServerHello(v.serverHello.subspan(4));
      if (sh) group = sh->keyShareGroup;
      return verifyCertificateChain(v.certificates, "localhost");
    };
    // The captures live in the lambda object, not in the coroutine frame. That temporary lasts
    // until the end of this full expression, and pool_.run returns the outcome within it, so the
    // references stay valid.
    auto out = pool_.run([&]() -> asio::awaitable<Outcome> {
      Outcome result;
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                 asio::as_tuple(asio::use_awaitable));
      if (cec) co_return result;
      StreamPtr transport = std::make_shared<SocketStream>(std::move(socket));
      CancelScopePtr scope = CancelScope::make();
      result.session = co_await handshake(transport, std::move(o), scope);
      if (result.session) result.session->stream->close();
      co_return result;
    }());
    ASSERT_TRUE(out.session) << out.session.error().text();
    EXPECT_EQ(out.session->alpn, expected);
    EXPECT_EQ(group, kGroupX25519MlKem768);
  }
}

}  // namespace
}  // namespace quillon::core::tls13
