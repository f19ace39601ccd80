#pragma once
// The request channel: read lines, run each request in turn or side by side, write replies,
// and shut down when the input ends.

#include <boost/asio/awaitable.hpp>

#include "channel/byte_source.h"
#include "channel/methods.h"
#include "channel/reply_writer.h"

namespace quillon::channel {

// Returns after the shutdown: the dispatcher's own shutdown has run and every side-by-side
// reply has been written.
boost::asio::awaitable<void> serve(Dispatcher& dispatcher, ByteSource& input, ReplyWriter& output);

}  // namespace quillon::channel
