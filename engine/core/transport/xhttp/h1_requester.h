#pragma once
// Requests over HTTP/1.1: each on a connection of its own, except that a finished keep-alive
// connection carries the next request that allows it (the session's uploads).

#include <mutex>

#include "core/transport/xhttp/exchange.h"
#include "core/transport/xhttp/h1_connection.h"

namespace quillon::core::xhttp {

class H1Requester final : public Requester, public std::enable_shared_from_this<H1Requester> {
 public:
  H1Requester(ConnectionOpener opener, std::string host) : opener_(std::move(opener)), host_(std::move(host)) {}

  asio::awaitable<Result<ExchangePtr>> open(RequestSpec spec, CancelScopePtr scope) override;
  void close() override;

  // Takes a connection back for the next keep-alive request.
  void keep(std::shared_ptr<H1Connection> connection);

 private:
  ConnectionOpener opener_;
  std::string host_;
  std::mutex mu_;
  std::shared_ptr<H1Connection> idle_;
  std::vector<std::weak_ptr<H1Connection>> open_;  // closed with the session
  bool closed_ = false;
};

}  // namespace quillon::core::xhttp
