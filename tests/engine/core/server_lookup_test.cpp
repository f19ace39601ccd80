// A server given by name: its addresses are looked up again when none of them answers (the
// server moved) and once they are older than their lifetime, with the lookup the outbound
// started with; a dial never waits for a lookup that only refreshes.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/transport/stream_dialer.h"
#include "lab_process.h"
#include "test_support.h"

namespace quillon::core {
namespace {

namespace ip = boost::asio::ip;

// Answers with each list in turn, then the last one for good; counts the lookups.
struct ScriptedLookup {
  std::vector<std::vector<std::string>> answers;
  std::atomic<int> calls{0};

  ServerLookup lookup() {
    return [this](const std::string& host) -> Result<std::vector<ip::address>> {
      EXPECT_EQ(host, "server.test");
      std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(calls++), answers.size() - 1);
      std::vector<ip::address> out;
      for (const auto& a : answers[at]) out.push_back(ip::make_address(a));
      return out;
    };
  }
};

// The dial's error, or "" when it reached the server. (The dialer is taken by reference: GCC 12
// destroys a shared_ptr coroutine parameter twice.)
std::string dialWith(test::IoPool& pool, const std::shared_ptr<StreamDialer>& dialer, std::chrono::milliseconds lifetime) {
  return pool.run([&]() -> asio::awaitable<std::string> {
    OutboundEnv env;
    env.executor = co_await asio::this_coro::executor;
    env.options.sockets.mark = false;
    env.options.serverAddressLifetime = lifetime;
    env.instanceScope = CancelScope::make();
    auto stream = co_await dialer->dial(env, CancelScope::make());
    if (!stream) co_return stream.error().text();
    (*stream)->close();
    co_return std::string();
  }());
}

TEST(ServerLookup, AServerGivenByNameIsLookedUpAgainWhenItMovedOrItsAddressesAged) {
  test::IoPool pool;
  test::EchoServer server(pool.executor());
  // Nothing listens on 127.0.0.2 at the server's port: a connection there is refused at once.
  const std::string gone = "127.0.0.2", here = "127.0.0.1";
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> answers;
    std::chrono::milliseconds lifetime;
    int dials;
    bool reached;
    // Lookups after the dials and any refresh they started. A dial while a refresh is still
    // running starts none of its own, so aged addresses give a range, not a count.
    int minLookups, maxLookups;
  };
  const Case cases[] = {
      {"moved after the start: found again on the failed dial", {{gone}, {here}}, 1h, 1, true, 2, 2},
      {"moved to no address that answers: one more lookup, then the failure", {{gone}}, 1h, 1, false, 2, 2},
      {"addresses within their lifetime: no lookup again", {{here}}, 1h, 3, true, 1, 1},
      {"addresses past their lifetime: looked up again beside the dials", {{here}}, 0ms, 3, true, 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLookup lookup{c.answers};
    auto dialer = StreamDialer::create(StreamConfig{}, "server.test", server.port());
    ASSERT_TRUE(dialer);
    ASSERT_TRUE((*dialer)->resolveServer(lookup.lookup()));
    for (int i = 0; i < c.dials; ++i) {
      auto error = dialWith(pool, *dialer, c.lifetime);
      EXPECT_EQ(error.empty(), c.reached) << error;
      // A refresh runs beside the dial; the next dial is not held up by it, but the count is
      // read once it is done.
      test::waitFor([&] { return lookup.calls.load() >= i + 2; }, c.lifetime == 0ms ? 5000 : 0);
    }
    EXPECT_GE(lookup.calls.load(), c.minLookups);
    EXPECT_LE(lookup.calls.load(), c.maxLookups);
  }
}

// An address literal is never looked up at all.
TEST(ServerLookup, AnAddressIsDialledAsItIs) {
  test::IoPool pool;
  test::EchoServer server(pool.executor());
  ScriptedLookup lookup{{{"127.0.0.2"}}};
  auto dialer = StreamDialer::create(StreamConfig{}, "127.0.0.1", server.port());
  ASSERT_TRUE(dialer);
  ASSERT_TRUE((*dialer)->resolveServer(lookup.lookup()));
  EXPECT_EQ(dialWith(pool, *dialer, std::chrono::milliseconds(0)), "");
  EXPECT_EQ(lookup.calls.load(), 0);
}

}  // namespace
}  // namespace quillon::core
