#pragma once
// A running proxy core: inbounds, routing, outbounds. Created from a loaded configuration,
// started, and closed once; closing ends every connection it carries.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/result.h"
#include "base/task_counter.h"
#include "core/config/config.h"
#include "core/handler.h"
#include "core/inbound/tun_inbound.h"
#include "core/outbound_env.h"
#include "core/outbound_manager.h"
#include "core/routing/router.h"

namespace quillon::core {

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // Builds every outbound of the configuration into the outbound manager (not started).
  static Result<std::shared_ptr<Instance>> create(boost::asio::any_io_executor executor, Config config,
                                                  InstanceOptions options = {});
  ~Instance();

  OutboundManager& outboundManager() { return outbounds_; }
  const OutboundEnvPtr& env() const { return env_; }
  const Config& config() const { return config_; }

  Status start();
  // Ends every connection and closes every handler and inbound. Waits (bounded) until the
  // connections' tasks have finished. A second call does nothing.
  boost::asio::awaitable<void> close();
  bool closed() const;

  // Carries a connection from an inbound: routed by the rules, else to the first outbound.
  // `executor`, when given, is the strand the link's socket already lives on.
  void dispatch(Context context, Link link, boost::asio::any_io_executor executor = {});
  // Carries a connection through the outbound with this tag, bypassing the rules.
  Status dispatchTo(const std::string& tag, Context context, Link link);

  // A fresh cancellation scope for a connection of this instance.
  CancelScopePtr connectionScope() const;
  // Ends every connection of the moment (the network under them changed); later ones go on.
  void dropConnections();
  std::size_t connectionsInFlight() const { return connections_.inFlight(); }

 private:
  Instance(boost::asio::any_io_executor executor, Config config, InstanceOptions options);
  void spawn(HandlerPtr handler, Context context, Link link, boost::asio::any_io_executor executor = {});

  Config config_;
  OutboundEnvPtr env_;
  Router router_;
  OutboundManager outbounds_;
  TaskCounter connections_;
  std::vector<std::shared_ptr<TunInbound>> inbounds_;
  mutable std::mutex mu_;
  CancelScopePtr networkScope_;  // the parent of the connections on the network of the moment
  bool started_ = false;
  bool closed_ = false;
};

using InstancePtr = std::shared_ptr<Instance>;

}  // namespace quillon::core
