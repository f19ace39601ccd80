#pragma once
// How a rule of our filtering layer reads as nftables expressions.
//
// Every rule begins with the layer's own test: the address family, and that the packet does
// not belong to a flow that was let through already (conntrack state neither established nor
// related). So a rule judges the first packet of each new flow, and packets the kernel does
// not track at all (IPv6 neighbour discovery, for one), while the rest of a permitted flow
// passes without a second look. The conditions follow in their order, then the verdict.

#include "base/result.h"
#include "killswitch/filter.h"

struct nftnl_rule;

namespace quillon::killswitch {

// Adds the expressions and the name (as the rule's comment) to `out`.
Status buildNftRule(nftnl_rule* out, const Rule& rule);

}  // namespace quillon::killswitch
