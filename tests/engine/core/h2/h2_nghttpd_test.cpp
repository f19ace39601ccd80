// The HTTP/2 client against nghttpd on loopback: files down, bodies echoed up and back, many
// streams at once (more than the server lets run concurrently), trailers and errors.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>

#include "h2_dial.h"
#include "peer_process.h"
#include "support/require.h"
#include "test_support.h"

namespace quillon::core {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;
using h2::RequestStreamPtr;

constexpr const char* kNghttpd = "/usr/sbin/nghttpd";
// More than the client's 4 MiB stream window, so a download finishes only if the client keeps
// granting window. The odd 123 bytes leave a last frame that is not full.
constexpr std::size_t kFileSize = 6 * 1024 * 1024 + 123;

class Nghttpd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the program nothing is created: dir_ and server_ stay null and ready_ stays false,
    // which SetUp and TearDownTestSuite have to cope with.
    if (!std::filesystem::exists(kNghttpd)) return;
    dir_ = new TempDir();
    std::filesystem::create_directory(dir_->path() + "/www");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the server starts.
    std::ofstream(dir_->path() + "/www/big.bin", std::ios::binary) << patterned(kFileSize, 7);
    std::ofstream(dir_->path() + "/www/small.txt") << "hello";
    // At most 8 concurrent streams, so that the client has to queue requests.
    server_ = startOnFreePorts(1, [](const std::vector<unsigned short>& p) {
      // The port is chosen at start, so it is stored here for the tests to dial.
      port_ = p[0];
      return PeerCommand{kNghttpd,
                         {"--no-tls", "--echo-upload", "-a", "127.0.0.1", "-m", "8", "--trailer", "x-check: done", "-d",
                          dir_->path() + "/www", std::to_string(port_)},
                         dir_->path() + "/nghttpd.log"};
    });
    ready_ = server_ != nullptr;
  }
  static void TearDownTestSuite() {
    // The server goes first, because its document root and log lie in the directory. Both steps do
    // nothing if the set-up returned early.
    server_.reset();
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    QUILLON_REQUIRE_PROGRAM("nghttpd", kNghttpd);
    ASSERT_TRUE(ready_) << "nghttpd did not start";
  }

  static h2::Request get(std::string path) {
    h2::Request r;
    r.method = "GET";
    r.scheme = "http";
    r.authority = "127.0.0.1";
    r.path = std::move(path);
    r.endStream = true;
    return r;
  }
  static h2::Request post(std::string path) {
    h2::Request r = get(std::move(path));
    r.method = "POST";
    // Leaves the request open after its head, since the body follows through the stream and
    // shutdownWrite ends it.
    r.endStream = false;
    return r;
  }

  // Sends `up` as the body of a POST and reads back the echo, both at once.
  static asio::awaitable<Result<std::string>> echo(h2::ConnectionPtr c, std::string up) {
    auto s = co_await c->open(post("/small.txt"));
    if (!s) co_return s.error();
    auto stream = *s;
    // Both lambdas capture nothing and take the string by reference. It lives in the frame of
    // echo, which waits for both coroutines and so outlives them.
    auto writer = [](RequestStreamPtr st, const std::string& data) -> asio::awaitable<error_code> {
      auto w = co_await writeAll(*st, asio::buffer(data));
      if (w.ec) co_return w.ec;
      co_return co_await st->shutdownWrite();
    };
    auto reader = [](RequestStreamPtr st, std::string& body) -> asio::awaitable<error_code> {
      auto head = co_await st->response();
      if (!head) co_return asio::error::invalid_argument;
      if (head->status != 200) co_return asio::error::access_denied;
      co_return co_await readBody(*st, body);
    };
    std::string down;
    // Reading has to go on while writing: with a large body the unread echo could fill the flow
    // control windows and stall both sides. Errors come back as values, not exceptions, so a
    // failure on one side does not cancel the other and both are waited for.
    auto results = co_await (writer(stream, up) && reader(stream, down));
    if (std::get<0>(results) || std::get<1>(results)) co_return Error("echo failed");
    co_return down;
  }

  // Static, so one server and directory serve the whole suite, while each test gets an IoPool of
  // its own.
  static inline TempDir* dir_ = nullptr;
  static inline std::unique_ptr<PeerProcess> server_;
  static inline unsigned short port_ = 0;
  static inline bool ready_ = false;
  IoPool pool_{2};
};

TEST_F(Nghttpd, DownloadsFilesWithStatusAndTrailers) {
  struct Case {
    const char* path;
    int status;
    std::size_t size;
  } cases[] = {{"/big.bin", 200, kFileSize}, {"/small.txt", 200, 5}, {"/missing", 404, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto scope = CancelScope::make();
    // An empty string means success; any other names the step that failed. The closure lives until
    // the end of the full expression, so its captures by reference hold while run waits for the
    // result.
    auto result = pool_.run([&]() -> asio::awaitable<std::string> {
      auto conn = co_await dialH2(port_, scope);
      if (!conn) co_return "dial: " + conn.error().text();
      auto s = co_await (*conn)->open(get(c.path));
      if (!s) co_return "open: " + s.error().text();
      auto head = co_await (*s)->response();
      if (!head) co_return "response: " + head.error().text();
      if (head->status != c.status) co_return "status " + std::to_string(head->status);
      std::string body;
      auto ec = co_await readBody(**s, body);
      if (ec) co_return "read: " + ec.message();
      if (c.status == 200 && body != (c.size == 5 ? std::string("hello") : patterned(kFileSize, 7))) co_return "body differs";
      if (c.status == 200) {
        bool found = false;
        // Trailers come behind the last body byte, so they are looked at only after readBody has
        // seen eof.
        for (const auto& [k, v] : (*s)->trailers()) found |= k == "x-check" && v == "done";
        if (!found) co_return "no trailer";
      }
      (*conn)->close();
      co_return "";
    }());
    EXPECT_EQ(result, "");
  }
}

TEST_F(Nghttpd, EchoesLargeBodiesBothWays) {
  // An empty body ends without any data, 16384 is HTTP/2's default largest frame, and the last
  // size is far beyond the 4 MiB stream window.
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(16384), std::size_t(12 * 1024 * 1024 + 7)}) {
    SCOPED_TRACE(size);
    auto scope = CancelScope::make();
    auto result = pool_.run([&]() -> asio::awaitable<std::string> {
      auto conn = co_await dialH2(port_, scope);
      if (!conn) co_return "dial: " + conn.error().text();
      std::string up = patterned(size, 3);
      auto down = co_await echo(*conn, up);
      (*conn)->close();
      if (!down) co_return down.error().text();
      co_return *down == up ? "" : "echo differs";
    }());
    EXPECT_EQ(result, "");
  }
}

TEST_F(Nghttpd, ManyConcurrentStreamsShareOneConnection) {
  // Five times the server's limit of 8, so up to 32 requests have to wait until earlier streams
  // end.
  constexpr int kStreams = 40;
  auto scope = CancelScope::make();
  h2::ConnectionPtr c = pool_.run(dialH2OrNull(port_, scope));
  ASSERT_TRUE(c);
  std::vector<std::string> errors(kStreams);
  // Every stream on a strand of its own, as the core runs proxied connections.
  std::vector<std::future<void>> done;
  for (int i = 0; i < kStreams; ++i) {
    // co_spawn keeps the closure itself, so c and i stay valid after this iteration. Each
    // coroutine writes only its own element of errors, which has its full size from the start and
    // never reallocates.
    done.push_back(asio::co_spawn(asio::make_strand(pool_.io()), [c, i, &errors]() -> asio::awaitable<void> {
      // Size and seed both differ per stream, so data that reached the wrong stream shows up as a
      // difference.
      std::string up = patterned(200 * 1024 + i, i);
      auto down = co_await echo(c, up);
      if (!down) errors[i] = down.error().text();
      else if (*down != up) errors[i] = "differs";
    }, asio::use_future));
  }
  // The results are read only after every future is ready. The time limit turns a stuck stream
  // into a failure instead of a hang.
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(errors[i], "") << "stream " << i;
  EXPECT_TRUE(c->usable());
  EXPECT_EQ(c->openStreams(), 0u);
  c->close();
  EXPECT_FALSE(c->usable());
}

}  // namespace
}  // namespace quillon::core
