/*
 * Puts up the firewall rules of a full tunnel and holds them through a session that lives as long
 * as the guard. install adds the tunnel permit and the base rules for every layer, then the DNS
 * rules if servers are given. An early return destroys the half-filled guard, and its destructor
 * closes a session already stored in it.
 */
#include "killswitch/filter_linux.h"
#include "killswitch/guard_rules.h"
#include "wireguard/tunnel_guard.h"

namespace quillon::wireguard {

namespace ks = quillon::killswitch;

TunnelGuard::TunnelGuard() = default;

TunnelGuard::~TunnelGuard() {
  // The session goes before the filter that opened it; a failed close has nowhere to be reported.
  if (session_) (void)session_->close();
  session_.reset();
}

Result<std::unique_ptr<TunnelGuard>> TunnelGuard::install(std::uint32_t deviceIndex, std::uint32_t engineMark,
                                                          const std::vector<std::string>& dnsServers) {
  // The constructor is private, out of reach of std::make_unique.
  std::unique_ptr<TunnelGuard> guard(new TunnelGuard());
  guard->filter_ = std::make_unique<ks::NftFilter>(kTunnelGuardTable);
  auto session = guard->filter_->openSession("Quillon WireGuard kill switch");
  if (!session) return Error::wrap("WireGuard kill switch", session.error());
  guard->session_ = std::move(*session);
  auto sublayer = guard->session_->addSublayer("Quillon WireGuard kill switch", ks::kSublayerWeight);
  if (!sublayer) return Error::wrap("WireGuard kill switch", sublayer.error());
  for (ks::Layer layer : ks::kLayers) {
    // The tunnel's permit goes in first, so that there is no moment without it.
    std::vector<ks::GuardRule> rules{ks::tunnelPermit(layer, deviceIndex)};
    for (auto& r : ks::baseRules(layer, engineMark)) rules.push_back(std::move(r));
    for (const auto& r : rules)
      if (auto added = guard->session_->addRule(ks::filterRule(r, layer, *sublayer)); !added)
        return Error::wrap("WireGuard kill switch", added.error());
  }
  if (dnsServers.empty()) return guard;
  // A sublayer of its own: in the kill switch's, the tunnel's permit would outweigh the block.
  auto dns = guard->session_->addSublayer("Quillon WireGuard DNS", ks::kSublayerWeight);
  if (!dns) return Error::wrap("WireGuard DNS", dns.error());
  for (ks::Layer layer : ks::kLayers) {
    // A failure here fails the whole install, so a caller never gets a guard without the DNS rules
    // it asked for.
    auto rules = ks::tunnelDnsRules(layer, deviceIndex, dnsServers);
    if (!rules) return Error::wrap("WireGuard DNS", rules.error());
    for (const auto& r : *rules)
      if (auto added = guard->session_->addRule(ks::filterRule(r, layer, *dns)); !added)
        return Error::wrap("WireGuard DNS", added.error());
  }
  return guard;
}

}  // namespace quillon::wireguard
