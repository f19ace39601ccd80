#pragma once
// VLESS encryption of one outbound: its parsed settings, the AEAD this machine prefers, and the
// 0-RTT ticket its connections share. encryptionHandshake puts the layer on a transport stream.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/crypto/aead.h"
#include "core/outbound/encryption/encryption_config.h"
#include "core/outbound/encryption/ticket_cache.h"
#include "core/stream/stream.h"

namespace quillon::core::encryption {

class EncryptionClient {
 public:
  static Result<std::shared_ptr<EncryptionClient>> create(std::string_view text);
  EncryptionClient(EncryptionConfig config, crypto::AeadAlg alg) : config_(std::move(config)), alg_(alg) {}

  const EncryptionConfig& config() const { return config_; }
  crypto::AeadAlg aead() const { return alg_; }
  TicketCache& tickets() { return tickets_; }

 private:
  EncryptionConfig config_;
  crypto::AeadAlg alg_;
  TicketCache tickets_;
};

using EncryptionClientPtr = std::shared_ptr<EncryptionClient>;

// The 1-RTT handshake over `transport` (client hello and padding out, server hello in), or, with
// an unexpired ticket in 0-RTT mode, a stream that sends its handshake with the first record.
// Cancelling `scope` closes the transport. The caller bounds the time it may take.
boost::asio::awaitable<Result<StreamPtr>> encryptionHandshake(StreamPtr transport, EncryptionClientPtr client,
                                                              CancelScopePtr scope);

}  // namespace quillon::core::encryption
