#pragma once
// The method table of the request channel and the dispatch of one request.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "channel/reply.h"
#include "channel/request.h"
#include "killswitch/guard.h"
#include "tunnel/engine.h"
#include "wireguard/session.h"

namespace quillon::channel {

// What the methods reach. Later parts of the engine join here as they are built.
struct Backends {
  tunnel::Engine& engine;
  killswitch::Guard& guard;
  // The WireGuard session; without one the WireGuard methods are not available.
  wireguard::WireGuard* wireguard = nullptr;
};

// Side-by-side methods run in a task of their own as soon as their line is read; every other
// line (unknown methods too) is served in turn on the reading loop.
bool runsSideBySide(std::string_view method);

// Runs one request and returns its reply. Never throws.
boost::asio::awaitable<Reply> call(Backends& backends, const Request& request);

// What the channel serves requests with; the engine's is below, tests bring their own.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool sideBySide(std::string_view method) const = 0;
  virtual boost::asio::awaitable<Reply> call(const Request& request) = 0;
  // Runs once reading has ended, before the channel waits for replies still in flight.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

class EngineDispatcher final : public Dispatcher {
 public:
  explicit EngineDispatcher(Backends backends) : backends_(backends) {}
  bool sideBySide(std::string_view method) const override { return runsSideBySide(method); }
  boost::asio::awaitable<Reply> call(const Request& request) override;
  // The tunnel stops, then the kill switch goes.
  boost::asio::awaitable<void> shutdown() override;

 private:
  Backends backends_;
};

}  // namespace quillon::channel
