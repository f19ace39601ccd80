#pragma once
// "spiderX" of a REALITY client: the path a crawler starts from when the server turns out to
// be the real site, and the crawler's own parameters carried in its query (each "N" or "A-B",
// absent ones 0): p padding cookie length, c workers, t requests per worker, i pause between
// requests (ms), r delay before the dial reports its failure (ms).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config/config.h"

namespace quillon::core::reality {

struct SpiderParams {
  std::string path = "/";  // the crawler's parameters removed, other query parameters kept
  IntRange padding;
  IntRange concurrency;
  IntRange times;
  IntRange interval;
  IntRange returnDelay;
};

// "" is "/". Anything else must start with "/". A value that is not a number counts as 0, as
// the reference reads it.
Result<SpiderParams> parseSpiderX(std::string_view spiderX);

// A value in [from, to), or `from` when the two are equal (the order of the ends does not
// matter), never below 0 nor above `cap`: a typo in a config must not turn one failed dial
// into a flood or an endless wait.
std::int64_t pickIn(const IntRange& range, std::int64_t cap);

}  // namespace quillon::core::reality
