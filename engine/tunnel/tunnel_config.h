#pragma once
// The proxy core's configuration document for a cold start: the TUN inbound that captures all
// traffic, three fixed outbounds, DNS to the core's resolver and everything else to "proxy".

#include <string>

namespace quillon::tunnel {

// The document's JSON text. With `kill` the core also blocks DNS and traffic that would leave
// outside a misconfigured TUN device.
std::string tunnelConfig(bool kill);

}  // namespace quillon::tunnel
