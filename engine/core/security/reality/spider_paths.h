#pragma once
// What the REALITY crawler knows of a site: per server name, for the whole process, the paths
// it may fetch, seeded with spiderX and grown by the links it finds, so that its requests over
// a real site's connection look like someone browsing that site.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::core::reality {

// Links of an HTML page that stay on `serverName`: every href="…" value that starts with "/"
// or "h", with "https://<serverName>" taken off the front; kept when it then is a path without
// a dot (pages, not files, and nothing on another host).
std::vector<std::string> sitePathsIn(std::string_view html, std::string_view serverName);

// Adds paths to what is known of `serverName` (up to a bound per name) and returns one known
// path at random; `seed` is known from the start.
void addKnownPaths(const std::string& serverName, const std::string& seed, const std::vector<std::string>& paths);
std::string randomKnownPath(const std::string& serverName, const std::string& seed);

inline constexpr std::size_t kMaxKnownPaths = 1024;

}  // namespace quillon::core::reality
