/*
 * Turns abstract rules into live nftables state over one netlink socket. Opening a session creates
 * a table, adding a sublayer creates four base chains in it, and adding a rule finds its chain,
 * has buildNftRule() fill in the expressions and sends the result. The session mirrors the chains'
 * rule order and weights in memory, because a new rule is placed by the handle of the one it must
 * precede. That mirror changes after the kernel has accepted a rule or its deletion, so a refused
 * request leaves it as it was.
 */
#include "killswitch/filter_linux.h"

// <netinet/in.h> must come before the netfilter headers.
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <libnftnl/chain.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "killswitch/nft_objects_linux.h"
#include "killswitch/nft_rule_linux.h"

namespace quillon::killswitch {
namespace {

using TablePtr = NftTablePtr;
using ChainPtr = NftChainPtr;
using RulePtr = NftRulePtr;
using UdataPtr = NftUdataPtr;

// A comment as nftables keeps it in an object's user data.
Result<UdataPtr> comment(std::string_view text, std::uint8_t type) {
  // The stored string is zero-terminated and the terminator counts towards the limit, hence >=; an
  // embedded zero byte would cut the name short.
  if (text.empty() || text.size() >= NFTNL_UDATA_COMMENT_MAXLEN ||
      text.find('\0') != std::string_view::npos)
    return Error("invalid name");
  UdataPtr data(nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN));
  if (!data || !nftnl_udata_put_strz(data.get(), type, std::string(text).c_str()))
    return Error("invalid name");
  return data;
}

// Sublayers of higher weight are consulted first: 65535 lands at the mangle priority, the
// earliest point where conntrack has judged the packet; weight 0 at the filter priority.
std::int32_t chainPriority(std::uint16_t weight) {
  // The division truncates, so close weights share a priority: 65535 down to 65099 give -150,
  // since 436 * 150 / 65535 is 0, and 65098 is the first to give -149.
  return -150 + static_cast<std::int32_t>((65535 - weight) * 150 / 65535);
}

std::string chainName(std::uint32_t sublayer, Layer layer) {
  // Indexed by the numeric value of the layer, so the order must follow the enum; sublayer 1 in
  // the last layer is "sublayer1_recv_accept_v6".
  static constexpr const char* kSuffix[] = {"connect_v4", "recv_accept_v4", "connect_v6",
                                            "recv_accept_v6"};
  return "sublayer" + std::to_string(sublayer) + "_" + kSuffix[static_cast<int>(layer)];
}

class NftSession final : public FilterSession {
 public:
  NftSession(NftSocket& socket, std::string table) : socket_(socket), table_(std::move(table)) {}
  ~NftSession() override { (void)close(); }

  Result<SublayerKey> addSublayer(std::string_view name, std::uint16_t weight) override;
  Result<RuleKey> addRule(const Rule& rule) override;
  Status deleteRule(RuleKey key) override;
  Status close() override;

 private:
  // The kernel knows nothing of these weights, so they are kept here beside the handle that names
  // the rule to it.
  struct Placed {
    std::uint64_t handle;
    std::uint16_t weight;
  };
  struct Chain {
    std::string name;
    std::vector<Placed> rules;  // in evaluation order
  };
  struct Sublayer {
    std::array<Chain, 4> chains;  // by layer
  };

  Status deleteChain(const std::string& name);

  NftSocket& socket_;
  std::string table_;
  bool closed_ = false;
  // Counted up even when creating the chains fails, so a chain name is not used twice within a
  // session.
  std::uint32_t nextSublayer_ = 1;
  std::map<std::uint32_t, Sublayer> sublayers_;
  std::map<std::uint64_t, std::pair<std::uint32_t, Layer>> ruleHomes_;  // handle → chain
};

Result<SublayerKey> NftSession::addSublayer(std::string_view name, std::uint16_t weight) {
  if (closed_) return Error("add nftables chain: session closed");
  auto note = comment(name, NFTNL_UDATA_CHAIN_COMMENT);
  if (!note) return Error::wrap("add nftables chain", note.error());
  const std::uint32_t id = nextSublayer_++;
  Sublayer sublayer;
  for (const Layer layer : kLayers) {
    Chain& chain = sublayer.chains[static_cast<int>(layer)];
    chain.name = chainName(id, layer);
    ChainPtr c(nftnl_chain_alloc());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table_.c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, chain.name.c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter");
    // Chains of both families hang on the same hook and see IPv4 and IPv6 alike; the family match
    // that buildNftRule() puts first in a rule tells them apart.
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM,
                        isConnect(layer) ? NF_INET_LOCAL_OUT : NF_INET_LOCAL_IN);
    nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, chainPriority(weight));
    // A packet that matches no rule goes on, so a fresh chain blocks nothing until a block rule is
    // added.
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    nftnl_chain_set_data(c.get(), NFTNL_CHAIN_USERDATA, nftnl_udata_buf_data(note->get()),
                         nftnl_udata_buf_len(note->get()));
    auto added = socket_.transact(
        "add nftables chain",
        {NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL,
         [&c](nlmsghdr* h) { nftnl_chain_nlmsg_build_payload(h, c.get()); }});
    if (!added) {
      // Each chain went in by its own transaction, so the earlier ones exist by now: if the third
      // layer fails, the first two are deleted and the loop stops at the failed one. The sublayer
      // is not recorded, and the caller sees the error of the failed chain.
      for (const Layer done : kLayers) {
        if (done == layer) break;
        (void)deleteChain(sublayer.chains[static_cast<int>(done)].name);
      }
      return added.error();
    }
  }
  sublayers_.emplace(id, std::move(sublayer));
  return SublayerKey{id};
}

Status NftSession::deleteChain(const std::string& name) {
  ChainPtr c(nftnl_chain_alloc());
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table_.c_str());
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, name.c_str());
  auto deleted = socket_.transact(
      "delete nftables chain",
      {NFT_MSG_DELCHAIN, 0, [&c](nlmsghdr* h) { nftnl_chain_nlmsg_build_payload(h, c.get()); }});
  if (!deleted) return deleted.error();
  return okStatus();
}

Result<RuleKey> NftSession::addRule(const Rule& rule) {
  if (closed_) return Error("add nftables rule: session closed");
  auto sublayer = sublayers_.find(rule.sublayer.id);
  if (sublayer == sublayers_.end()) return Error("add nftables rule: unknown sublayer");
  Chain& chain = sublayer->second.chains[static_cast<int>(rule.layer)];

  RulePtr r(nftnl_rule_alloc());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, table_.c_str());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain.name.c_str());
  if (Status built = buildNftRule(r.get(), rule); !built)
    return Error::wrap("add nftables rule", built.error());

  // Keep the chain ordered by weight: a new rule goes before the first one it outweighs, so
  // a permit added after the block is still consulted ahead of it.
  auto before = chain.rules.begin();
  while (before != chain.rules.end() && before->weight >= rule.weight) ++before;
  // With weights 100, 100, 1 a new 100 stops at the 1 and goes in before it, after its equals; a
  // new 1 reaches the end and is appended. Without the append flag the kernel inserts ahead of the
  // given position. The echo flag makes it send the new rule back, which is where the handle comes
  // from.
  std::uint16_t flags = NLM_F_CREATE | NLM_F_ECHO;
  if (before == chain.rules.end()) flags |= NLM_F_APPEND;
  else nftnl_rule_set_u64(r.get(), NFTNL_RULE_POSITION, before->handle);

  auto handle = socket_.transact(
      "add nftables rule",
      {NFT_MSG_NEWRULE, flags, [&r](nlmsghdr* h) { nftnl_rule_nlmsg_build_payload(h, r.get()); }});
  if (!handle) return handle.error();
  if (*handle == 0) return Error("add nftables rule: no handle in the answer");
  // The iterator is still good: nothing has touched the list since the search, so the mirror gets
  // the same position as the kernel's chain.
  chain.rules.insert(before, Placed{*handle, rule.weight});
  ruleHomes_.emplace(*handle, std::make_pair(rule.sublayer.id, rule.layer));
  return RuleKey{*handle};
}

Status NftSession::deleteRule(RuleKey key) {
  if (closed_) return Error("delete nftables rule: session closed");
  auto home = ruleHomes_.find(key.id);
  if (home == ruleHomes_.end()) return Error("delete nftables rule: unknown rule");
  // at() finds the sublayer: recorded sublayers go away only in close(), which clears ruleHomes_
  // as well.
  Chain& chain = sublayers_.at(home->second.first).chains[static_cast<int>(home->second.second)];

  RulePtr r(nftnl_rule_alloc());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, table_.c_str());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain.name.c_str());
  nftnl_rule_set_u64(r.get(), NFTNL_RULE_HANDLE, key.id);
  auto deleted = socket_.transact(
      "delete nftables rule",
      {NFT_MSG_DELRULE, 0, [&r](nlmsghdr* h) { nftnl_rule_nlmsg_build_payload(h, r.get()); }});
  if (!deleted) return deleted.error();
  // Forgotten after the kernel has agreed, so a failed delete can be tried again with the same
  // key.
  std::erase_if(chain.rules, [&](const Placed& p) { return p.handle == key.id; });
  ruleHomes_.erase(home);
  return okStatus();
}

Status NftSession::close() {
  if (closed_) return okStatus();
  // Set before the request, so a second call, the destructor's included, does nothing; a failure
  // is reported once, by the first call.
  closed_ = true;
  sublayers_.clear();
  ruleHomes_.clear();
  TablePtr t(nftnl_table_alloc());
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table_.c_str());
  auto deleted = socket_.transact(
      "delete nftables table",
      {NFT_MSG_DELTABLE, 0, [&t](nlmsghdr* h) { nftnl_table_nlmsg_build_payload(h, t.get()); }});
  if (deleted) return okStatus();
  // The table must not outlive the session: closing the socket that owns it makes the kernel
  // drop it. The filter opens a fresh socket for the next session.
  socket_.close();
  return deleted.error();
}

}  // namespace

Result<std::unique_ptr<FilterSession>> NftFilter::openSession(std::string_view name) {
  if (Status opened = socket_.open(); !opened) return opened.error();
  auto note = comment(name, NFTNL_UDATA_TABLE_COMMENT);
  if (!note) return Error::wrap("create nftables table", note.error());
  TablePtr t(nftnl_table_alloc());
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table_.c_str());
  nftnl_table_set_u32(t.get(), NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
  nftnl_table_set_data(t.get(), NFTNL_TABLE_USERDATA, nftnl_udata_buf_data(note->get()),
                       nftnl_udata_buf_len(note->get()));
  // The exclusive flag makes an existing table of this name an error instead of a table shared by
  // two sessions.
  auto created = socket_.transact(
      "create nftables table",
      {NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL,
       [&t](nlmsghdr* h) { nftnl_table_nlmsg_build_payload(h, t.get()); }});
  if (!created) return created.error();
  return std::unique_ptr<FilterSession>(std::make_unique<NftSession>(socket_, table_));
}

}  // namespace quillon::killswitch
