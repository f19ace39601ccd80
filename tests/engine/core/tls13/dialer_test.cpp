// "security": "tls" through the stream dialer: the configured fingerprint decides which client
// speaks, as a server that records each ClientHello sees it. The browser layouts come from our
// TLS 1.3 client (GREASE, ALPS, the hybrid share); "unsafe" keeps OpenSSL's own hello.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <mutex>
#include <vector>

#include "core/security/tls13/messages.h"
#include "core/transport/stream_dialer.h"
#include "peer_process.h"
#include "test_ca.h"
#include "test_support.h"

namespace quillon::core {
namespace {

namespace ssl = boost::asio::ssl;

// A TLS server on loopback that keeps the extension types of every ClientHello it gets and
// greets each client with "hi".
class HelloRecorder {
 public:
  HelloRecorder(asio::any_io_executor ex, const test::TestCa& ca)
      : ctx_(ssl::context::tls_server), acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    ctx_.use_certificate_chain_file(ca.serverCert);
    ctx_.use_private_key_file(ca.serverKey, ssl::context::pem);
    SSL_CTX_set_msg_callback(ctx_.native_handle(), &HelloRecorder::onMessage);
    SSL_CTX_set_msg_callback_arg(ctx_.native_handle(), this);
    asio::co_spawn(ex, serve(), asio::detached);
  }
  ~HelloRecorder() { test::closeOnItsExecutor(acceptor_); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<int> lastHello() {
    std::lock_guard hold(mu_);
    return last_;
  }

 private:
  // The raw ClientHello as it arrived, read with our own parser.
  static void onMessage(int writing, int, int contentType, const void* data, std::size_t length, SSL*, void* arg) {
    auto* bytes = static_cast<const unsigned char*>(data);
    if (writing || contentType != SSL3_RT_HANDSHAKE || length == 0 || bytes[0] != 1) return;
    auto hello = tls13::parseClientHello(std::span(bytes, length));
    if (!hello) return;
    auto* self = static_cast<HelloRecorder*>(arg);
    std::lock_guard hold(self->mu_);
    self->last_.clear();
    for (const auto& e : hello->extensions) self->last_.push_back(e.type);
  }
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ssl::stream<asio::ip::tcp::socket> s(std::move(socket), ctx_);
      auto [hec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (hec) continue;
      co_await asio::async_write(s, asio::buffer(std::string("hi")), asio::as_tuple(asio::use_awaitable));
      co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
    }
  }

  ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<int> last_;
};

struct Greeting {
  std::string text;
  std::string error;
};

asio::awaitable<Greeting> dialAndRead(std::shared_ptr<StreamDialer> dialer) {
  OutboundEnv env;
  env.executor = co_await asio::this_coro::executor;
  env.options.sockets.mark = false;
  env.instanceScope = CancelScope::make();
  auto stream = co_await dialer->dial(env, CancelScope::make());
  if (!stream) co_return Greeting{"", stream.error().text()};
  char buf[2];
  auto r = co_await readExactly(**stream, asio::buffer(buf));
  (*stream)->close();
  co_return Greeting{r.ec ? "" : std::string(buf, 2), r.ec ? r.ec.message() : ""};
}

TEST(TlsDialer, TheFingerprintChoosesTheClient) {
  test::TempDir dir;
  test::TestCa ca;
  ASSERT_TRUE(test::makeTestCa(dir.path(), ca));
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  test::IoPool pool;
  HelloRecorder server(pool.executor(), ca);
  struct Case {
    const char* fingerprint;
    bool browserLayout;
  } cases[] = {{"", true}, {"chrome", true}, {"Chrome", true}, {"unsafe", false}, {"hellogolang", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    StreamConfig config;
    config.security = StreamSecurity::tls;
    config.tls.serverName = "localhost";
    config.tls.fingerprint = c.fingerprint;
    // Config reading keeps the value in lower case.
    std::transform(config.tls.fingerprint.begin(), config.tls.fingerprint.end(), config.tls.fingerprint.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    auto dialer = StreamDialer::create(config, "127.0.0.1", server.port());
    ASSERT_TRUE(dialer) << dialer.error().text();
    auto greeting = pool.run(dialAndRead(*dialer));
    EXPECT_EQ(greeting.text, "hi") << greeting.error;
    auto hello = server.lastHello();
    auto has = [&](int type) { return std::find(hello.begin(), hello.end(), type) != hello.end(); };
    const bool grease = std::any_of(hello.begin(), hello.end(), [](int t) { return (t & 0x0f0f) == 0x0a0a; });
    EXPECT_EQ(has(17613), c.browserLayout);   // ALPS
    EXPECT_EQ(has(0xfe0d), c.browserLayout);  // GREASE ECH
    EXPECT_EQ(grease, c.browserLayout);
    EXPECT_TRUE(has(16));  // ALPN either way (raw transport: h2, http/1.1)
  }
}

}  // namespace
}  // namespace quillon::core
