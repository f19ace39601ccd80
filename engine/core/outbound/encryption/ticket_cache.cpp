/*
 * Holds at most one ticket under a mutex and removes an expired one when a lookup finds it.
 */
#include "core/outbound/encryption/ticket_cache.h"

namespace quillon::core::encryption {

void TicketCache::store(const PfsKey& pfsKey, const Ticket& ticket, Clock::time_point now) {
  // Big-endian seconds: bytes 02 58 give 600. Zero also discards the ticket held before.
  const unsigned lifetime = static_cast<unsigned>(ticket[0]) << 8 | ticket[1];
  std::lock_guard hold(mu_);
  if (lifetime == 0) {
    ticket_.reset();
    return;
  }
  ticket_ = CachedTicket{pfsKey, ticket, now + std::chrono::seconds(lifetime)};
}

std::optional<CachedTicket> TicketCache::current(Clock::time_point now) {
  std::lock_guard hold(mu_);
  if (ticket_ && now >= ticket_->expiry) ticket_.reset();
  return ticket_;
}

void TicketCache::drop(const Ticket& ticket) {
  std::lock_guard hold(mu_);
  // Compared by value, since another connection may have stored a newer ticket meanwhile.
  if (ticket_ && ticket_->ticket == ticket) ticket_.reset();
}

}  // namespace quillon::core::encryption
