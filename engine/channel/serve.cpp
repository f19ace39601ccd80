#include "channel/serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/task_counter.h"
#include "channel/line_reader.h"

namespace quillon::channel {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> answerSideBySide(Backends& backends, ReplyWriter& output, TaskCounter& inFlight,
                                       Request request) {
  struct Done {
    TaskCounter& counter;
    ~Done() { counter.end(); }
  } done{inFlight};
  Reply reply = co_await call(backends, request);
  output.write(reply);
}

asio::awaitable<void> shutdown(Backends& backends, TaskCounter& inFlight) {
  (void)co_await backends.engine.disconnect();
  // The WireGuard service stop and its release receipt join here with the WireGuard session.
  (void)backends.guard.platformGuard(false);
  co_await inFlight.drained();
}

}  // namespace

asio::awaitable<void> serve(Backends& backends, ByteSource& input, ReplyWriter& output) {
  auto executor = co_await asio::this_coro::executor;
  TaskCounter inFlight;
  LineReader reader(input);
  while (auto line = co_await reader.next()) {
    auto request = decodeRequest(*line);
    if (!request) continue;
    if (runsSideBySide(request->Method)) {
      inFlight.begin();
      asio::co_spawn(executor, answerSideBySide(backends, output, inFlight, std::move(*request)), asio::detached);
      continue;
    }
    Reply reply = co_await call(backends, *request);
    output.write(reply);
  }
  co_await shutdown(backends, inFlight);
}

}  // namespace quillon::channel
