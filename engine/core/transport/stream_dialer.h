#pragma once
// Opens the transport of an outbound server: TCP, then its security, then its transport's
// upgrade, all within the instance's handshake time.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/result.h"
#include "core/config/config.h"
#include "core/outbound_env.h"
#include "core/security/tls.h"
#include "core/stream/stream.h"

namespace quillon::core {

class StreamDialer {
 public:
  static Result<std::shared_ptr<StreamDialer>> create(const StreamConfig& config, std::string address,
                                                      std::uint16_t port);

  boost::asio::awaitable<Result<StreamPtr>> dial(const OutboundEnv& env, CancelScopePtr scope) const;

 private:
  StreamDialer(StreamConfig config, std::string address, std::uint16_t port, std::shared_ptr<TlsClient> tls);
  boost::asio::awaitable<Result<StreamPtr>> dialSteps(const OutboundEnv& env, CancelScopePtr scope) const;

  StreamConfig config_;
  std::string address_;
  std::uint16_t port_;
  std::shared_ptr<TlsClient> tls_;
  std::string host_;  // the Host header of upgrade requests
};

}  // namespace quillon::core
