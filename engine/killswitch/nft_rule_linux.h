#pragma once
// How a rule of our filtering layer reads as nftables expressions.
//
// Every rule begins with the layer's own test, the address family; the conditions follow in
// their order, then the verdict. There is no conntrack test: a rule judges every packet, so a
// flow the connection tracker knows (opened before the block, or matching a live entry by its
// addresses and ports) gets no pass that a new one would not get.

#include "base/result.h"
#include "killswitch/filter.h"

struct nftnl_rule;

namespace quillon::killswitch {

// Adds the expressions and the name (as the rule's comment) to `out`.
Status buildNftRule(nftnl_rule* out, const Rule& rule);

}  // namespace quillon::killswitch
