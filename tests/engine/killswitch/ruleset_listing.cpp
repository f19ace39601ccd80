/*
 * Runs nft inside a namespace and turns its text listing into chains, hooks and commented rules
 * that tests can compare. The text is read once from top to bottom, and the latest chain line
 * decides where the following hook and rule lines belong. The two methods then answer from the
 * collected rules alone.
 */
#include "ruleset_listing.h"

#include <chrono>
#include <sstream>

#include "netns_lab.h"

namespace quillon::killswitch::testing {

std::vector<std::string> RulesetListing::namesIn(const std::string& chain) const {
  std::vector<std::string> names;
  for (const auto& rule : rules)
    if (rule.chain == chain) names.push_back(rule.name);
  return names;
}

std::map<std::string, int> RulesetListing::countByName() const {
  std::map<std::string, int> counts;
  for (const auto& rule : rules) ++counts[rule.name];
  return counts;
}

RulesetListing listRuleset(const std::string& ns) {
  RulesetListing listing;
  std::string text;
  listing.listed = runProgram(NetnsLab::inside(ns, {"nft", "-a", "list", "ruleset"}),
                              std::chrono::seconds(10), &text) == 0;
  listing.mentionsUs = text.find("quillon") != std::string::npos ||
                       text.find("Quillon") != std::string::npos;
  std::string chain;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("table inet quillon ", 0) == 0) listing.tablePresent = true;
    const auto chainAt = line.find("\tchain ");
    const auto brace = line.find(" {");
    if (chainAt != std::string::npos && brace != std::string::npos) {
      // The 7 skips the tab and "chain ". With -a this line carries a handle too, so it is dealt
      // with before rules are looked for.
      chain = line.substr(chainAt + 7, brace - chainAt - 7);
      continue;
    }
    if (line.find("type filter hook") != std::string::npos) {
      listing.hooks[chain] = line.substr(line.find_first_not_of('\t'));
      continue;
    }
    const auto comment = line.find("comment \"");
    const auto handle = line.rfind("# handle ");
    // Rules without a comment are left out, and so are lines that are not rules.
    if (comment == std::string::npos || handle == std::string::npos) continue;
    const auto nameStart = comment + 9;
    // The handle ends the line, hence the search from the right; 9 is the length of both "# handle
    // " and the comment's opening.
    listing.rules.push_back({chain, std::stoull(line.substr(handle + 9)),
                             line.substr(nameStart, line.find('"', nameStart) - nameStart)});
  }
  return listing;
}

}  // namespace quillon::killswitch::testing
