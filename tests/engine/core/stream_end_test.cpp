// How streams end: a read of zero bytes never reports the end (Asio's TLS issues one to defer
// a completion it already has, and takes an end there for the end of its data), and TLS over
// an in-memory pipe delivers every byte its peer sent before the pipe ended.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include "core/security/tls.h"
#include "core/stream/beast_stream.h"
#include "core/stream/core_error.h"
#include "core/stream/pipe.h"
#include "core/stream/prefixed_stream.h"
#include "peer_process.h"
#include "test_ca.h"
#include "test_support.h"

namespace quillon::core {
namespace {

using test::IoPool;
namespace ssl = boost::asio::ssl;

TEST(StreamEnd, AZeroByteReadNeverReportsTheEnd) {
  IoPool pool;
  struct Case {
    const char* name;
    // Makes a stream in the state under test; `writer` is its peer's end.
    std::function<asio::awaitable<StreamPtr>(const PipePair&)> make;
  };
  const Case cases[] = {
      {"pipe with bytes buffered",
       [](const PipePair& p) -> asio::awaitable<StreamPtr> {
         co_await writeAll(*p.near, asio::buffer(std::string("abc")));
         co_return p.far;
       }},
      {"pipe whose writer ended",
       [](const PipePair& p) -> asio::awaitable<StreamPtr> {
         co_await p.near->shutdownWrite();
         co_return p.far;
       }},
      {"pipe whose writer ended with bytes still buffered",
       [](const PipePair& p) -> asio::awaitable<StreamPtr> {
         co_await writeAll(*p.near, asio::buffer(std::string("abc")));
         co_await p.near->shutdownWrite();
         co_return p.far;
       }},
      {"pipe whose writer closed with a reason",
       [](const PipePair& p) -> asio::awaitable<StreamPtr> {
         p.near->closeWithError(make_error_code(CoreErrc::badVlessResponse));
         co_return p.far;
       }},
      {"prefixed stream over an ended pipe",
       [](const PipePair& p) -> asio::awaitable<StreamPtr> {
         co_await p.near->shutdownWrite();
         co_return withPrefix({'x'}, p.far);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = makePipe();
    auto r = pool.run([&]() -> asio::awaitable<IoResult> {
      auto s = co_await c.make(p);
      char none[1];
      co_return co_await s->readSome(asio::buffer(none, 0));
    }());
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.bytes, 0u);
  }
}

class TlsOverPipe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ca_ = new test::TestCa();
    ready_ = test::makeTestCa(dir_->path(), *ca_);
    ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }
  static inline test::TempDir* dir_ = nullptr;
  static inline test::TestCa* ca_ = nullptr;
  static inline bool ready_ = false;
};

// The server writes its answer and ends the pipe at once, without close_notify, as a server
// that closes its TCP connection after the answer does; the reader must still get it all, and
// then learn that the stream was cut rather than ended. The
// reader starts only once everything is buffered, so that its last records are taken in with
// earlier ones, for answers of many lengths (where the records fall decides it).
TEST_F(TlsOverPipe, EveryByteSentBeforeTheEndArrives) {
  ASSERT_TRUE(ready_) << "the openssl tool could not make the test certificates";
  IoPool pool;
  ssl::context serverTls(ssl::context::tls_server);
  serverTls.use_certificate_chain_file(ca_->serverCert);
  serverTls.use_private_key_file(ca_->serverKey, ssl::context::pem);
  auto client = TlsClient::create("localhost", {});
  ASSERT_TRUE(client);
  int whole = 0, tries = 0;
  for (std::size_t records = 0; records < 12; ++records) {
    for (std::size_t tail : {std::size_t(1), std::size_t(700), std::size_t(1000), std::size_t(3454), std::size_t(9000), std::size_t(16000)}) {
      const std::size_t size = records * 16384 + tail;
      SCOPED_TRACE(std::to_string(size) + " bytes");
      ++tries;
      std::string answer(size, '\0');
      for (std::size_t i = 0; i < size; ++i) answer[i] = static_cast<char>('a' + (i * 7 + tail) % 26);
      auto p = makePipe();
      auto got = pool.run([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto server = std::make_shared<ssl::stream<BeastStream>>(BeastStream(p.far, ex), serverTls);
        auto sent = std::make_shared<std::atomic<bool>>(false);
        asio::co_spawn(ex, [server, &answer, far = p.far, sent]() -> asio::awaitable<void> {
          auto [hec] = co_await server->async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
          if (!hec) {
            co_await asio::async_write(*server, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
          }
          co_await far->shutdownWrite();
          sent->store(true);
        }, asio::detached);
        auto secured = co_await (*client)->handshakeOver(p.near, CancelScope::make());
        EXPECT_TRUE(secured) << secured.error().text();
        if (!secured) co_return std::string();
        asio::steady_timer wait(ex);
        for (int i = 0; i < 1000 && !sent->load(); ++i) {
          wait.expires_after(std::chrono::milliseconds(1));
          co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        std::string out;
        std::vector<char> buf(16384);
        for (;;) {
          auto r = co_await (*secured)->readSome(asio::buffer(buf));
          out.append(buf.data(), r.bytes);
          if (r.ec) {
            // No close_notify came: the end is a truncation, not a clean end of the data.
            EXPECT_EQ(r.ec, ssl::error::stream_truncated) << r.ec.message();
            break;
          }
        }
        (*secured)->close();
        co_return out;
      }());
      if (got == answer) {
        ++whole;
      } else {
        ADD_FAILURE() << got.size() << " of " << size << " bytes arrived";
      }
    }
  }
  EXPECT_EQ(whole, tries);
}

}  // namespace
}  // namespace quillon::core
