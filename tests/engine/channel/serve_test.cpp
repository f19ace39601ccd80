/*
 * Feeds scripted request lines to `serve` and checks the replies it writes and the order in which
 * a dispatcher is called. Input comes from a ScriptedSource, and output goes into an in-memory
 * file that is parsed only after `serve` has finished. Two tests use a fake dispatcher whose
 * requests wait for one another through `connectStarted` and the event log, so they pass only if
 * side-by-side and in-turn requests really overlap. The last test puts a real EngineDispatcher
 * behind the same channel and checks which lines get an answer and what the answers look like.
 */
#include "channel/serve.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "killswitch/guard_absent.h"
#include "scripted_source.h"
#include "support/run_coro.h"

namespace asio = boost::asio;
using namespace quillon;
using namespace quillon::channel;
using nlohmann::json;

namespace {

// These requests never start a tunnel, so the system's DNS is never touched.
class NoSystemDns final : public dns::SystemDns {
 public:
  Status apply(const dns::TunnelDns&) override { return Error("no tunnel expected"); }
  Status restore() override { return okStatus(); }
};

// Replies land in an anonymous file that the test reads back.
class CapturedOutput {
 public:
  // `fd_` must stay declared before `writer`: members are built in declaration order, and the
  // writer is handed this descriptor.
  CapturedOutput() : fd_(::memfd_create("replies", MFD_CLOEXEC)), writer(fd_) {}
  ~CapturedOutput() { ::close(fd_); }

  std::vector<json> replies() const {
    std::string all;
    char buf[65536];
    for (off_t at = 0;;) {
      // Reading at an explicit offset leaves the file position alone, so reading back neither
      // disturbs the writer nor stops `replies()` from being called again.
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    std::vector<json> out;
    std::istringstream lines(all);
    // Each line has to be a complete JSON value. If two replies were mixed within one line, the
    // parse would throw and fail the test.
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  int fd_;

 public:
  ReplyWriter writer;
};

// Waits, a little at a time, until `ready` holds; gives up after about five seconds.
asio::awaitable<bool> waitFor(const std::function<bool()>& ready) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // 500 rounds of 10 ms make the five seconds. A condition that never holds ends in false, not in
  // a hung test.
  for (int i = 0; i < 500; ++i) {
    if (ready()) co_return true;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// "status" and "slow" run side by side; everything else in turn. Logs what happens in order.
class FakeDispatcher final : public Dispatcher {
 public:
  bool sideBySide(std::string_view method) const override { return method == "status" || method == "slow"; }

  asio::awaitable<Reply> call(const Request& r) override {
    if (r.Method == "status") {
      // Only answers once the in-turn "connect" has started: proves it did not wait for us.
      bool started = co_await waitFor([&] { return connectStarted.load(); });
      // Logged before the reply is returned, so "connect" counts finished calls, not lines already
      // written.
      log("status " + std::to_string(r.ID));
      co_return Reply{r.ID, json(started), std::nullopt};
    }
    if (r.Method == "connect") {
      // Has to be set before the wait below. Set afterwards, the status calls would wait for
      // "connect" while it waits for them, until the five seconds run out and the results turn
      // false.
      connectStarted = true;
      bool bothAnswered = co_await waitFor([&] { return statusAnswered() == 2; });
      log("connect");
      co_return Reply{r.ID, json(bothAnswered), std::nullopt};
    }
    if (r.Method == "slow") {
      // The 200 ms give the input time to end, so that "shutdown" is logged while this request is
      // still pending.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
      co_await timer.async_wait(asio::use_awaitable);
      log("slow");
      co_return Reply{r.ID, json("late"), std::nullopt};
    }
    log("other " + r.Method);
    co_return Reply{r.ID, json(nullptr), Error("unknown method")};
  }

  asio::awaitable<void> shutdown() override {
    log("shutdown");
    co_return;
  }

  std::vector<std::string> events() {
    std::lock_guard hold(m_);
    return events_;
  }

  std::atomic<bool> connectStarted = false;

 private:
  void log(std::string e) {
    std::lock_guard hold(m_);
    events_.push_back(std::move(e));
  }
  int statusAnswered() {
    std::lock_guard hold(m_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [](auto& e) { return e.starts_with("status"); }));
  }
  // Guards `events_`, which handlers running side by side may touch at the same moment.
  std::mutex m_;
  std::vector<std::string> events_;
};

// Runs one whole session, from the first line to the end of input. The bool exists only to give
// `runCoro` a value to return.
void serveAll(Dispatcher& dispatcher, std::deque<std::string> input, CapturedOutput& out) {
  quillon::testing::ScriptedSource source(std::move(input));
  quillon::testing::runCoro<bool>(
      [&](asio::io_context&) -> asio::awaitable<bool> {
        co_await serve(dispatcher, source, out.writer);
        co_return true;
      },
      3);
}

}  // namespace

TEST(Serve, SideBySideRepliesMayOvertakeTheRequestThatRunsInTurn) {
  FakeDispatcher dispatcher;
  CapturedOutput out;
  serveAll(dispatcher, {R"({"id":1,"method":"status"})" "\n" R"({"id":2,"method":"status"})" "\n"
                        R"({"id":3,"method":"connect"})" "\n"},
           out);
  auto replies = out.replies();
  ASSERT_EQ(replies.size(), 3u);
  // Both statuses saw the connect running, and the connect saw both statuses answered; in
  // which order the three lines were written is up to the threads.
  std::map<std::int64_t, json> byId;
  // Keyed by ID because the order of the lines is not fixed. The results are the booleans that the
  // fake handlers computed from their waits.
  for (auto& r : replies) byId[r["id"].get<std::int64_t>()] = r["result"];
  EXPECT_EQ(byId, (std::map<std::int64_t, json>{{1, true}, {2, true}, {3, true}}));
}

TEST(Serve, ShutdownRunsFirstThenWaitsForRepliesInFlight) {
  FakeDispatcher dispatcher;
  CapturedOutput out;
  // The source is empty after this line, so the end of input arrives while "slow" is still
  // sleeping.
  serveAll(dispatcher, {R"({"id":5,"method":"slow"})" "\n"}, out);
  auto replies = out.replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], json::parse(R"({"id":5,"result":"late"})"));
  EXPECT_EQ(dispatcher.events(), (std::vector<std::string>{"shutdown", "slow"}));
}

TEST(Serve, EngineMethodsThroughTheChannel) {
  killswitch::AbsentGuard guard;
  asio::io_context coreIo;
  auto platform = tunnel::coreTunnelPlatform(coreIo.get_executor());
  NoSystemDns systemDns;
  tunnel::Engine engine(guard, *platform, systemDns);
  EngineDispatcher dispatcher({engine, guard});
  CapturedOutput out;
  // Seven lines give four replies. The blank line, the array and the request with a string ID get
  // none, while the status request without an ID, ended by CR LF, is answered with ID 0.
  serveAll(dispatcher,
           {
               "\n",
               "[1,2]\n",
               R"({"id":"4","method":"status"})" "\n",
               R"({"method":"status"})" "\r\n",
               R"({"id":7,"method":"reboot"})" "\n",
               R"({"id":8,"method":"disconnect"})" "\n",
               R"({"id":9,"method":"connect","outbound":{"protocol":"vless"},"killSwitch":true})" "\n",
           },
           out);
  auto replies = out.replies();
  ASSERT_EQ(replies.size(), 4u);
  std::map<std::int64_t, json> byId;
  for (auto& r : replies) byId[r["id"].get<std::int64_t>()] = r;
  EXPECT_EQ(byId[0], json::parse(R"({"id":0,"result":{"state":"disconnected","reason":""}})"));
  EXPECT_EQ(byId[7], json::parse(R"({"id":7,"result":null,"error":"VPN operation failed","code":"operation"})"));
  EXPECT_EQ(byId[8], json::parse(R"({"id":8,"result":null})"));
  EXPECT_EQ(byId[9]["code"], "operation");
}
