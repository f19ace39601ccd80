#pragma once
// The 0-RTT ticket of one outbound: the last one a 1-RTT handshake brought, until its lifetime
// passes or the server refuses it. Connections of the outbound share it across threads.

#include <chrono>
#include <mutex>
#include <optional>

#include "core/outbound/encryption/handshake.h"

namespace quillon::core::encryption {

struct CachedTicket {
  PfsKey pfsKey{};
  Ticket ticket{};
  std::chrono::steady_clock::time_point expiry;
};

class TicketCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps the ticket when it carries a lifetime (its first two bytes, in seconds).
  void store(const PfsKey& pfsKey, const Ticket& ticket, Clock::time_point now = Clock::now());
  // The ticket to use now, if any is left unexpired.
  std::optional<CachedTicket> current(Clock::time_point now = Clock::now());
  // Forgets `ticket` (the server did not know it); a newer one stays.
  void drop(const Ticket& ticket);

 private:
  std::mutex mu_;
  std::optional<CachedTicket> ticket_;
};

}  // namespace quillon::core::encryption
