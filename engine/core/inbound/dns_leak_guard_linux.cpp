/*
 * Installs filter rules that let DNS ports through on three conditions and block them otherwise. A
 * filter opens a session, the session gets a sublayer, and the rules go into that sublayer. The
 * guard owns both filter and session, so its lifetime is that of the rules; an error on the way
 * destroys the half-built guard and closes the session if there is one.
 */
#include "core/inbound/dns_leak_guard_linux.h"

#include "killswitch/filter_linux.h"

namespace quillon::core {

namespace ks = quillon::killswitch;

namespace {

// The block's conditions also match all that the permits match, so these numbers must keep the
// permits ahead: 100 against 1.
constexpr std::uint16_t kPermit = 100, kBlock = 1;
constexpr std::uint8_t kTcp = 6, kUdp = 17;

}  // namespace

DnsLeakGuard::DnsLeakGuard() = default;

DnsLeakGuard::~DnsLeakGuard() {
  // The session is null when install failed before opening one; it goes before the filter that
  // opened it.
  if (session_) (void)session_->close();
  session_.reset();
}

Result<std::unique_ptr<DnsLeakGuard>> DnsLeakGuard::install(int tunIndex, std::uint32_t engineMark) {
  std::unique_ptr<DnsLeakGuard> guard(new DnsLeakGuard());
  guard->filter_ = std::make_unique<ks::NftFilter>(kDnsLeakTable);
  auto session = guard->filter_->openSession("Quillon DNS through the tunnel only");
  if (!session) return Error::wrap("dns leak blocking", session.error());
  guard->session_ = std::move(*session);
  auto sublayer = guard->session_->addSublayer("DNS through the tunnel only", 65535);
  if (!sublayer) return Error::wrap("dns leak blocking", sublayer.error());
  struct Port {
    std::uint8_t protocol;
    std::uint16_t port;
    const char* name;
  };
  // Four ports in two layers with four rules each make 32 rules.
  const Port ports[] = {{kUdp, 53, "dns udp"}, {kTcp, 53, "dns tcp"}, {kTcp, 853, "dns over tls"}, {kUdp, 853, "dns over quic"}};
  for (ks::Layer layer : {ks::Layer::connectV4, ks::Layer::connectV6}) {
    for (const auto& p : ports) {
      const ks::Condition protocol = ks::equals(ks::Field::ipProtocol, p.protocol);
      const ks::Condition port = ks::equals(ks::Field::remotePort, p.port);
      const ks::Rule rules[] = {
          {std::string(p.name) + " through the tunnel", layer, *sublayer, kPermit,
           {protocol, port, ks::equals(ks::Field::nexthopInterface, static_cast<std::uint64_t>(tunIndex))}, ks::Action::permit},
          {std::string(p.name) + " of the engine", layer, *sublayer, kPermit,
           {protocol, port, ks::equals(ks::Field::socketMark, engineMark)}, ks::Action::permit},
          {std::string(p.name) + " on loopback", layer, *sublayer, kPermit, {protocol, port, ks::allFlags(ks::kFlagLoopback)},
           ks::Action::permit},
          {std::string(p.name) + " elsewhere", layer, *sublayer, kBlock, {protocol, port}, ks::Action::block},
      };
      for (const auto& rule : rules)
        if (auto added = guard->session_->addRule(rule); !added) return Error::wrap("dns leak blocking", added.error());
    }
  }
  return guard;
}

}  // namespace quillon::core
