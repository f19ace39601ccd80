#pragma once
// REALITY for outbound transports: a TLS 1.3 handshake shaped like a browser's whose session
// id authenticates us to the server; the server proves itself with a certificate only it can
// make for this session. A server that shows the real site's certificate instead gets no
// proxy data: the dial fails, after a crawl of that site for cover.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/config/config.h"
#include "core/outbound_env.h"
#include "core/security/reality/session_id.h"
#include "core/security/reality/short_id.h"
#include "core/security/reality/spider_params.h"
#include "core/stream/stream.h"

namespace quillon::core::reality {

inline constexpr const char* kInvalidConnection = "REALITY: processed invalid connection";

class RealityClient {
 public:
  // `address`: the server's address, the name sent when serverName is empty.
  static Result<std::shared_ptr<RealityClient>> create(const RealityConfig& config, const std::string& address);

  const std::string& serverName() const { return serverName_; }

  // REALITY over `transport`, a fresh connection to the server. The secured stream (which
  // offers RawAccess) when the server proved itself; an error otherwise. The crawl of an
  // impostor's site runs in `env`'s instance scope, past the failed dial.
  boost::asio::awaitable<Result<StreamPtr>> handshake(StreamPtr transport, const OutboundEnv& env,
                                                      CancelScopePtr scope) const;

 private:
  RealityClient() = default;

  std::string serverName_;
  std::string fingerprint_;
  ServerPublicKey serverPublic_{};
  ShortId shortId_{};
  SpiderParams spider_;
};

}  // namespace quillon::core::reality
