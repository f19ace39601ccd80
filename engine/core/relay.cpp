#include "core/relay.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>

#include "core/stream/core_error.h"

namespace quillon::core {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// A direction's buffer starts small, so that the many idle connections of a TUN cost little,
// grows when a read fills it (bulk data: fewer, larger reads and writes) and shrinks again
// when the data comes in trickles.
constexpr std::size_t kSmallBuffer = 8 * 1024;
constexpr std::size_t kLargeBuffer = 64 * 1024;

// Once one direction has ended, the other ends after this long without traffic (or the idle
// limit, if shorter): a peer that half-closed and went away must not hold the connection for
// the whole idle limit. (The reference core passes such an end on after about 2 s; this is
// longer, so its own hold never cuts an answer short here.)
constexpr std::chrono::milliseconds kHalfClosedIdle{5000};

// Both directions run on the connection's strand, so the state needs no lock.
struct Activity {
  Clock::time_point last = Clock::now();
  std::chrono::milliseconds idle{0};
  bool done = false;
  bool idled = false;
  std::function<void()> closeBoth;
  std::shared_ptr<asio::steady_timer> timer;

  // One direction ended cleanly: the other gets the shorter limit from now on.
  void halfClosed() {
    idle = std::min(idle, kHalfClosedIdle);
    last = Clock::now();
    if (timer) timer->cancel();
  }
};

void watchIdle(asio::any_io_executor ex, std::shared_ptr<Activity> activity, std::shared_ptr<asio::steady_timer> timer) {
  asio::co_spawn(
      ex,
      [activity, timer]() -> asio::awaitable<void> {
        while (!activity->done) {
          timer->expires_at(activity->last + activity->idle);
          error_code ec;
          co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (activity->done) break;
          if (Clock::now() - activity->last >= activity->idle) {
            activity->idled = true;
            activity->closeBoth();
            break;
          }
        }
      },
      asio::detached);
}

asio::awaitable<error_code> copyStream(Stream& from, Stream& to, Activity& activity) {
  std::size_t size = kSmallBuffer;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  for (;;) {
    auto r = co_await from.readSome(asio::buffer(buffer.get(), size));
    if (r.bytes > 0) {
      activity.last = Clock::now();
      auto w = co_await writeAll(to, asio::buffer(buffer.get(), r.bytes));
      if (w.ec) {
        // The side that wrote learns that its bytes went nowhere; a plain close would read
        // there as a clean end.
        from.abort(w.ec);
        activity.closeBoth();
        co_return w.ec;
      }
      activity.last = Clock::now();
      std::size_t next = r.bytes == size ? kLargeBuffer : r.bytes < kSmallBuffer ? kSmallBuffer : size;
      if (next != size) {
        buffer.reset();
        buffer.reset(new unsigned char[next]);
        size = next;
      }
    }
    if (r.ec == asio::error::eof) {
      co_await to.shutdownWrite();
      activity.halfClosed();
      co_return error_code{};
    }
    if (r.ec) {
      to.abort(r.ec);
      activity.closeBoth();
      co_return r.ec;
    }
  }
}

asio::awaitable<error_code> copyPackets(PacketStream& from, PacketStream& to, Activity& activity) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kMaxPacket]);
  for (;;) {
    auto r = co_await from.readPacket(asio::buffer(buffer.get(), kMaxPacket));
    if (r.ec) {
      activity.closeBoth();
      co_return r.ec == asio::error::eof ? error_code{} : r.ec;
    }
    activity.last = Clock::now();
    if (auto ec = co_await to.writePacket(asio::buffer(buffer.get(), r.bytes))) {
      activity.closeBoth();
      co_return ec;
    }
  }
}

// Starts the idle watch; the caller marks `done` and cancels the timer when it returns.
std::shared_ptr<asio::steady_timer> startIdleWatch(asio::any_io_executor ex, const std::shared_ptr<Activity>& activity,
                                                   std::chrono::milliseconds idle) {
  auto timer = std::make_shared<asio::steady_timer>(ex);
  activity->idle = idle;
  activity->timer = timer;
  watchIdle(ex, activity, timer);
  return timer;
}

error_code outcome(const Activity& activity, error_code up, error_code down) {
  if (activity.idled) return make_error_code(CoreErrc::idleTimeout);
  return up ? up : down;
}

}  // namespace

namespace {

// Both directions at once until both have ended (or the idle watch ends them); the same for a
// byte stream and for the datagrams of a flow. (No lambdas or other temporaries are handed to
// coroutines here: GCC 12 mishandles temporaries bound to coroutine parameters.)
template <class Ptr, class Copy>
asio::awaitable<error_code> relayBoth(Ptr inbound, Ptr outbound, std::chrono::milliseconds idle, Copy copy) {
  auto ex = co_await asio::this_coro::executor;
  auto activity = std::make_shared<Activity>();
  activity->closeBoth = [inbound, outbound] {
    inbound->close();
    outbound->close();
  };
  auto timer = startIdleWatch(ex, activity, idle);
  auto [up, down] = co_await (copy(*inbound, *outbound, *activity) && copy(*outbound, *inbound, *activity));
  activity->done = true;
  timer->cancel();
  activity->closeBoth = nullptr;
  activity->timer = nullptr;
  co_return outcome(*activity, up, down);
}

}  // namespace

asio::awaitable<error_code> relayStreams(StreamPtr inbound, StreamPtr outbound, std::chrono::milliseconds idle) {
  return relayBoth(std::move(inbound), std::move(outbound), idle, &copyStream);
}

asio::awaitable<error_code> relayPackets(PacketStreamPtr inbound, PacketStreamPtr outbound,
                                         std::chrono::milliseconds idle) {
  return relayBoth(std::move(inbound), std::move(outbound), idle, &copyPackets);
}

}  // namespace quillon::core
