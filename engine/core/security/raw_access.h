#pragma once
// A security layer that lets the layer above reach the connection beneath it. XTLS Vision
// uses it to stop encrypting once the proxied stream is TLS of its own ("direct copy").

#include <boost/asio/awaitable.hpp>

#include "core/stream/stream.h"

namespace quillon::core {

class RawAccess {
 public:
  virtual ~RawAccess() = default;

  // From the next writeSome on, bytes go to the connection beneath unencrypted. Records
  // already accepted are sent first.
  virtual asio::awaitable<error_code> switchWritesToRaw() = 0;
  // From the next readSome on, the stream yields, in order: plaintext already decrypted and
  // not yet read, then bytes already received but not yet decrypted (they are raw now), then
  // whatever the connection beneath delivers.
  virtual void switchReadsToRaw() = 0;
};

// The RawAccess of a stream, when its outermost layer is one that offers it.
RawAccess* rawAccessOf(Stream& stream);

}  // namespace quillon::core
