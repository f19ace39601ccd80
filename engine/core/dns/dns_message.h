#pragma once
// DNS messages as far as the core's resolver needs them: the question of a query, the
// verdict and lifetimes of an answer, and answers made or adjusted here (id, TTLs, SERVFAIL).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon::core {

inline constexpr std::uint16_t kDnsTypeA = 1, kDnsTypeAAAA = 28;

struct DnsQuestion {
  std::uint16_t id = 0;
  std::string name;  // lower case, without the final dot
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::size_t end = 0;  // offset just past the question
};

// A query: not a response, exactly one question.
Result<DnsQuestion> parseDnsQuery(std::span<const unsigned char> message);

struct DnsAnswer {
  unsigned rcode = 0;
  std::uint32_t minTtl = 0;               // over the answer section (0 when it is empty)
  std::vector<std::size_t> ttlOffsets;    // where each record's TTL sits, every section
};

// A response to `question`: the response flag, the same question, records that parse.
Result<DnsAnswer> inspectDnsResponse(std::span<const unsigned char> message, const DnsQuestion& question);

void setDnsId(std::span<unsigned char> message, std::uint16_t id);
// Lowers every TTL by `elapsed` seconds (a cached answer grows older).
void ageDnsTtls(std::span<unsigned char> message, const std::vector<std::size_t>& ttlOffsets, std::uint32_t elapsed);
// SERVFAIL for a query: its header and question, no records.
std::vector<unsigned char> dnsServerFailure(std::span<const unsigned char> query, const DnsQuestion& question);

}  // namespace quillon::core
