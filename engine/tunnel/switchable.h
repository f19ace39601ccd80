#pragma once
// An outbound of the engine's own whose real target can be exchanged while the proxy core keeps
// running: how a new server is taken into use without rebuilding the tunnel, and how traffic is
// switched to the direct fallback and back. Exchanging the target ends every connection still
// running through the old one, so no flow stays on the old server.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/handler.h"

namespace quillon::tunnel {

class switchable final : public core::Handler {
 public:
  // Takes ownership of `target`, which is started by start() (or the instance's start).
  switchable(core::HandlerPtr target, std::string tag = {});

  std::string tag() const override;
  Status start() override;
  Status close() override;
  boost::asio::awaitable<void> dispatch(core::Context context, core::Link link) override;

  core::HandlerPtr handler() const;
  // Starts `newTarget`, takes it in and ends the old target's connections.
  Status replace(core::HandlerPtr newTarget);

  friend Status replacePair(switchable& proxy, switchable& probe, core::HandlerPtr newProxy,
                            core::HandlerPtr newProbe);

 private:
  using ActiveMap = std::map<std::uint64_t, core::CancelScopePtr>;

  static void cancelAll(const std::shared_ptr<ActiveMap>& active);

  mutable std::shared_mutex mu;  // guards everything below
  core::HandlerPtr current;
  std::string tag_;
  std::shared_ptr<ActiveMap> active;  // connections being dispatched; made on first use
  std::uint64_t sequence = 0;
  bool closed = false;
};

// Exchanges the targets of both switchables as one step; always locks proxy before probe.
Status replacePair(switchable& proxy, switchable& probe, core::HandlerPtr newProxy, core::HandlerPtr newProbe);

}  // namespace quillon::tunnel
