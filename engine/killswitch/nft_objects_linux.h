/*
 * Ties each libnftnl object to the function that frees it, so that leaving a scope on an error
 * path releases it.
 */
#pragma once
// Owning pointers for libnftnl objects.

#include <libnftnl/chain.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>

#include <memory>

namespace quillon::killswitch {

// The library's free functions take a pointer to const, which the plain pointer converts to.
template <class T, void (*Free)(const T*)>
struct NftFree {
  void operator()(T* object) const { Free(object); }
};

using NftTablePtr = std::unique_ptr<nftnl_table, NftFree<nftnl_table, nftnl_table_free>>;
using NftChainPtr = std::unique_ptr<nftnl_chain, NftFree<nftnl_chain, nftnl_chain_free>>;
using NftRulePtr = std::unique_ptr<nftnl_rule, NftFree<nftnl_rule, nftnl_rule_free>>;
using NftUdataPtr =
    std::unique_ptr<nftnl_udata_buf, NftFree<nftnl_udata_buf, nftnl_udata_buf_free>>;

}  // namespace quillon::killswitch
