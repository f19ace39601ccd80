#pragma once
// Requests of one session as streams of a pooled HTTP/2 connection.

#include <mutex>
#include <vector>

#include "core/transport/xhttp/exchange.h"
#include "core/transport/xhttp/h2_pool.h"

namespace quillon::core::xhttp {

class H2Requester final : public Requester {
 public:
  H2Requester(H2Pool::LeasePtr lease, Target target) : lease_(std::move(lease)), target_(std::move(target)) {}

  asio::awaitable<Result<ExchangePtr>> open(RequestSpec spec, CancelScopePtr scope) override;
  // Resets this session's streams; the connection stays for other sessions.
  void close() override;

 private:
  H2Pool::LeasePtr lease_;
  Target target_;
  std::mutex mu_;
  std::vector<std::weak_ptr<h2::RequestStream>> open_;
  bool closed_ = false;
};

}  // namespace quillon::core::xhttp
