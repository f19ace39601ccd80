/*
 * Reads requests one line at a time and answers those that decode through the dispatcher, either
 * before the next line is read or in a detached coroutine. Both ways share the dispatcher and the
 * reply writer, and a counter tracks the detached ones, so serve can wait for them after the
 * shutdown.
 */
#include "channel/serve.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/task_counter.h"
#include "channel/line_reader.h"

namespace quillon::channel {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> answerSideBySide(Dispatcher& dispatcher, ReplyWriter& output, TaskCounter& inFlight,
                                       Request request) {
  struct Done {
    TaskCounter& counter;
    ~Done() { counter.end(); }
  } done{inFlight};
  Reply reply = co_await dispatcher.call(request);
  output.write(reply);
}

}  // namespace

asio::awaitable<void> serve(Dispatcher& dispatcher, ByteSource& input, ReplyWriter& output) {
  auto executor = co_await asio::this_coro::executor;
  TaskCounter inFlight;
  LineReader reader(input);
  while (auto line = co_await reader.next()) {
    auto request = decodeRequest(*line);
    if (!request) continue;
    if (dispatcher.sideBySide(request->Method)) {
      // Counted before the spawn, so drained() cannot see zero while this task has yet to start;
      // the task holds references into this frame.
      inFlight.begin();
      asio::co_spawn(executor, answerSideBySide(dispatcher, output, inFlight, std::move(*request)), asio::detached);
      continue;
    }
    Reply reply = co_await dispatcher.call(*request);
    output.write(reply);
  }
  co_await dispatcher.shutdown();
  // The engine is already shut down, so a late "status" reports "disconnected".
  co_await inFlight.drained();
}

}  // namespace quillon::channel
