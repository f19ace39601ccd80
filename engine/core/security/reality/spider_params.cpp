/*
 * Splits spiderX into a start path and the crawl's numeric ranges, and draws values from such
 * ranges. parseSpiderX drops the fragment, takes the crawler's parameters out of the query and
 * joins what remains back onto the path. It stores the ranges as written; limits apply only when
 * pickIn draws a value.
 */
#include "core/security/reality/spider_params.h"

#include <algorithm>
#include <charconv>
#include <random>

namespace quillon::core::reality {

namespace {

// strconv.ParseInt without its error: a bad number is 0.
std::int64_t number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "12x", an empty text and a value too large for 64 bits all
  // give 0.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

IntRange rangeOf(std::string_view value) {
  // "5" gives {5, 5}, "100-200-300" gives {100, 200}, and "-5" gives {0, 5} because the part
  // before the dash is empty.
  auto dash = value.find('-', 0);
  if (dash == std::string_view::npos) return {number(value), number(value)};
  std::string_view second = value.substr(dash + 1);
  second = second.substr(0, second.find('-'));
  return {number(value.substr(0, dash)), number(second)};
}

}  // namespace

Result<SpiderParams> parseSpiderX(std::string_view spiderX) {
  if (spiderX.empty()) spiderX = "/";
  if (spiderX.front() != '/') return Error("realitySettings spiderX must start with \"/\"");
  SpiderParams out;
  std::string_view rest = spiderX;
  auto hash = rest.find('#');
  // The fragment goes first, so a '?' inside it does not start a query.
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  std::string path(rest.substr(0, q));
  if (q == std::string_view::npos) {
    out.path = path;
    return out;
  }
  struct Param {
    char name;
    IntRange* range;
    bool seen = false;
  } params[] = {{'p', &out.padding}, {'c', &out.concurrency}, {'t', &out.times}, {'i', &out.interval},
                {'r', &out.returnDelay}};
  std::string kept;
  std::string_view query = rest.substr(q + 1);
  for (;;) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    bool ours = false;
    for (auto& p : params) {
      if (key.size() != 1 || key[0] != p.name) continue;
      ours = true;
      // The first value counts; every one of them leaves the path.
      if (!p.seen && !value.empty()) *p.range = rangeOf(value);
      // Set for an empty value too, so "p=&p=5" leaves the padding at its default.
      p.seen = true;
    }
    if (!ours && !part.empty()) {
      if (!kept.empty()) kept += '&';
      kept += part;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  // "/a?p=1&x=2&c=3" becomes "/a?x=2", and "/a?p=1" becomes "/a".
  out.path = kept.empty() ? path : path + "?" + kept;
  return out;
}

std::int64_t pickIn(const IntRange& range, std::int64_t cap) {
  std::int64_t lo = std::clamp<std::int64_t>(std::min(range.from, range.to), 0, cap);
  std::int64_t hi = std::clamp<std::int64_t>(std::max(range.from, range.to), 0, cap);
  // Also keeps hi - 1 from falling below lo in the distribution. With a cap of 8, "10-20" clamps
  // to 8 and 8 and returns 8, while "5-20" draws from 5 to 7.
  if (lo == hi) return lo;
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(lo, hi - 1)(generator);
}

}  // namespace quillon::core::reality
