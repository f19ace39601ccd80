/*
 * Keeps a process-wide table of known paths per server name, guarded by one mutex, and extracts
 * new paths from HTML. Links found by sitePathsIn enter through addKnownPaths, and randomKnownPath
 * draws from the same set. Both go through pathsOf, which seeds an empty set, so a draw has at
 * least one candidate.
 */
#include "core/security/reality/spider_paths.h"

#include <map>
#include <mutex>
#include <random>
#include <set>

namespace quillon::core::reality {

namespace {

struct KnownPaths {
  std::mutex mu;
  std::map<std::string, std::set<std::string>, std::less<>> byServer;
};

KnownPaths& known() {
  static KnownPaths k;
  return k;
}

std::set<std::string>& pathsOf(KnownPaths& k, const std::string& serverName, const std::string& seed) {
  // The caller must hold `mu` for as long as it uses the returned reference. The seed counts only
  // while the set is empty; a different seed for the same server later is ignored.
  auto& paths = k.byServer[serverName];
  if (paths.empty()) paths.insert(seed);
  return paths;
}

}  // namespace

std::vector<std::string> sitePathsIn(std::string_view html, std::string_view serverName) {
  std::vector<std::string> out;
  const std::string_view marker = "href=\"";
  const std::string prefix = "https://" + std::string(serverName);
  std::size_t at = 0;
  while ((at = html.find(marker, at)) != std::string_view::npos) {
    std::size_t start = at + marker.size();
    std::size_t end = html.find('"', start);
    // An unclosed quote, as in a page cut off at the body bound, ends the scan.
    if (end == std::string_view::npos) break;
    at = end + 1;
    std::string_view value = html.substr(start, end - start);
    if (value.empty() || (value[0] != '/' && value[0] != 'h')) continue;
    if (value.starts_with(prefix)) value.remove_prefix(prefix.size());
    // Only paths of this site: a dot is a file or another host, anything else is not a path.
    if (value.empty() || value[0] != '/' || value.find('.') != std::string_view::npos) continue;
    out.emplace_back(value);
  }
  return out;
}

void addKnownPaths(const std::string& serverName, const std::string& seed, const std::vector<std::string>& paths) {
  auto& k = known();
  std::lock_guard hold(k.mu);
  auto& set = pathsOf(k, serverName, seed);
  for (const auto& p : paths) {
    if (set.size() >= kMaxKnownPaths) break;
    set.insert(p);
  }
}

std::string randomKnownPath(const std::string& serverName, const std::string& seed) {
  auto& k = known();
  std::lock_guard hold(k.mu);
  auto& set = pathsOf(k, serverName, seed);
  thread_local std::mt19937_64 generator{std::random_device{}()};
  auto it = set.begin();
  // The set is never empty here, so size() - 1 cannot wrap around.
  std::advance(it, std::uniform_int_distribution<std::size_t>(0, set.size() - 1)(generator));
  return *it;
}

}  // namespace quillon::core::reality
