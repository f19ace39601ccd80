#pragma once
// The "vless" outbound: each connection is a VLESS request over its own transport connection.

#include "core/config/outbound_config.h"
#include "core/outbound/encryption/encryption_client.h"
#include "core/outbound/outbound_base.h"
#include "core/transport/stream_dialer.h"

namespace quillon::core {

Result<HandlerPtr> makeVless(std::string tag, OutboundEnvPtr env, const VlessSpec& spec);

class Vless final : public OutboundBase {
 public:
  Vless(std::string tag, OutboundEnvPtr env, VlessConfig server, std::shared_ptr<StreamDialer> dialer)
      : OutboundBase(std::move(tag), std::move(env)), server_(std::move(server)), dialer_(std::move(dialer)) {}

  Status start() override;

 protected:
  boost::asio::awaitable<void> serve(const Context& context, const Link& link, Connection& connection) override;

 private:
  VlessConfig server_;
  std::shared_ptr<StreamDialer> dialer_;
  encryption::EncryptionClientPtr encryption_;  // with its 0-RTT ticket; null without encryption
};

}  // namespace quillon::core
