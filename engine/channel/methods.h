#pragma once
// The method table of the request channel and the dispatch of one request.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "channel/reply.h"
#include "channel/request.h"
#include "killswitch/guard.h"
#include "tunnel/engine.h"

namespace quillon::channel {

// What the methods reach. Later parts of the engine join here as they are built.
struct Backends {
  tunnel::Engine& engine;
  killswitch::Guard& guard;
};

// Side-by-side methods run in a task of their own as soon as their line is read; every other
// line (unknown methods too) is served in turn on the reading loop.
bool runsSideBySide(std::string_view method);

// Runs one request and returns its reply. Never throws.
boost::asio::awaitable<Reply> call(Backends& backends, const Request& request);

}  // namespace quillon::channel
