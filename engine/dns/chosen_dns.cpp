#include "dns/chosen_dns.h"

#include <utility>

namespace quillon::dns {

ChosenDns::ChosenDns(ResolvedBus& bus, std::string file, std::string stateDir)
    : bus_(bus), file_(file), resolved_(bus), resolvConf_(std::move(file), std::move(stateDir)) {
  // A file an earlier engine left replaced goes back now; a failure is tried again at the next
  // apply or restore.
  (void)resolvConf_.restore();
}

Status ChosenDns::apply(const TunnelDns& dns) {
  SystemDns& chosen = bus_.running() && fileHandsToResolved(file_) ? static_cast<SystemDns&>(resolved_)
                                                                   : static_cast<SystemDns&>(resolvConf_);
  if (applied_ && applied_ != &chosen) (void)restore();
  Status done = chosen.apply(dns);
  if (done) applied_ = &chosen;
  return done;
}

Status ChosenDns::restore() {
  // The file backend restores from its state folder, so it is asked also when this process
  // never applied it: a crash of an earlier engine may have left the file replaced.
  SystemDns* applied = std::exchange(applied_, nullptr);
  Status fileBack = resolvConf_.restore();
  Status linkBack = applied == &resolved_ ? resolved_.restore() : okStatus();
  return !linkBack ? linkBack : fileBack;
}

}  // namespace quillon::dns
