#pragma once
// The xhttp transport of one outbound server: opens a session per proxied connection in the
// mode and HTTP version its settings pick, over connections it opens as it needs them
// (HTTP/1.1: the download and the uploads on connections of their own; HTTP/2: streams of
// connections shared across sessions).

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/result.h"
#include "core/config/config.h"
#include "core/transport/xhttp/exchange.h"
#include "core/transport/xhttp/xhttp_plan.h"

namespace quillon::core::xhttp {

class H2Pool;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // `address`: the server's address as dialled (the Host when nothing else names one).
  static Result<std::shared_ptr<Transport>> create(const StreamConfig& config, const std::string& address);

  // `scope` is the proxied connection's; pooled connections live in `poolScope`. With
  // downloadSettings the download goes through `downloadOpener` to the server they name.
  asio::awaitable<Result<StreamPtr>> open(ConnectionOpener opener, CancelScopePtr scope, CancelScopePtr poolScope,
                                          ConnectionOpener downloadOpener = {}) const;

  const Plan& plan() const { return plan_; }
  // HTTP/2 connections pooled now (for tests of reuse).
  std::size_t pooledConnections() const;

 private:
  Transport(XhttpConfig config, Plan plan, Target target);
  RequestSpec request(RequestKind kind, std::string method, std::string path) const;
  asio::awaitable<Result<RequesterPtr>> requester(ConnectionOpener opener, CancelScopePtr scope,
                                                  CancelScopePtr poolScope) const;
  asio::awaitable<Result<StreamPtr>> openSession(RequesterPtr down, RequesterPtr up, CancelScopePtr scope) const;

  XhttpConfig config_;
  Plan plan_;
  Target target_;
  std::shared_ptr<H2Pool> pool_;
  std::shared_ptr<const Transport> download_;  // downloadSettings: the download's own side
};

}  // namespace quillon::core::xhttp
