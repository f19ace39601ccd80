#pragma once
// The request channel: read lines, run each request in turn or side by side, write replies,
// and shut the engine down when the input ends.

#include <boost/asio/awaitable.hpp>

#include "channel/byte_source.h"
#include "channel/methods.h"
#include "channel/reply_writer.h"

namespace quillon::channel {

// Returns after the shutdown: the tunnel stopped, the kill switch removed and every
// side-by-side reply written.
boost::asio::awaitable<void> serve(Backends& backends, ByteSource& input, ReplyWriter& output);

}  // namespace quillon::channel
