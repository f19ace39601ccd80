#pragma once
// What `nft -a list ruleset` shows of ours in a namespace. Read from the text listing: this
// nft's JSON output breaks off at a table with the owner flag.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillon::killswitch::testing {

struct ListedRule {
  std::string chain;
  std::uint64_t handle;
  std::string name;  // the comment
};

struct RulesetListing {
  bool listed = false;        // nft ran and answered
  bool tablePresent = false;  // table inet quillon exists
  bool mentionsUs = false;    // "quillon" or "Quillon" appears anywhere
  std::vector<ListedRule> rules;             // commented rules, in listing order
  std::map<std::string, std::string> hooks;  // chain → its "type … hook … priority …" line

  std::vector<std::string> namesIn(const std::string& chain) const;
  std::map<std::string, int> countByName() const;
};

RulesetListing listRuleset(const std::string& ns);

}  // namespace quillon::killswitch::testing
