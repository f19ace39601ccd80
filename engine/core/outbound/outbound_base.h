#pragma once
// What the core's own outbounds share: tag, start/close state, and the bookkeeping that makes
// every connection end when its context, its outbound or its instance is cancelled.

#include <atomic>
#include <vector>

#include "core/handler.h"
#include "core/outbound_env.h"

namespace quillon::core {

// The resources of one connection; cancelling its scope closes all of them.
class Connection {
 public:
  Connection(CancelScopePtr scope, const Link& link);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes `stream` when the connection is cancelled (at once if it already is).
  void own(StreamPtr stream);
  void own(PacketStreamPtr packets);
  bool cancelled() const { return scope_->cancelled(); }
  const CancelScopePtr& scope() const { return scope_; }

 private:
  CancelScopePtr scope_;
  std::vector<CancelRegistration> registrations_;
};

class OutboundBase : public Handler {
 public:
  OutboundBase(std::string tag, OutboundEnvPtr env) : tag_(std::move(tag)), env_(std::move(env)) {}

  std::string tag() const override { return tag_; }
  Status start() override;
  Status close() override;
  boost::asio::awaitable<void> dispatch(Context context, Link link) final;

 protected:
  // Reports on `link` once the upstream is reached (or not), then carries the connection.
  virtual boost::asio::awaitable<void> serve(const Context& context, const Link& link, Connection& connection) = 0;
  const OutboundEnvPtr& env() const { return env_; }

 private:
  std::string tag_;
  OutboundEnvPtr env_;
  CancelScopePtr scope_ = CancelScope::make();
  std::atomic<bool> closed_{false};
};

}  // namespace quillon::core
