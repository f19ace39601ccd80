// DNS messages from the network (queries from applications, answers from resolvers): parsing
// never reads past the message, and the offsets it reports lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/dns/dns_message.h"

using namespace quillon::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> message(data, size);
  auto query = parseDnsQuery(message);
  if (query) {
    if (query->end > size || query->end < 12) std::abort();
    auto failure = dnsServerFailure(message, *query);
    if (failure.size() != query->end) std::abort();
  }
  // Read the same bytes as an answer to the question they carry, or to a fixed one.
  DnsQuestion q = query ? *query : DnsQuestion{0, "example.com", kDnsTypeA, 1, 0};
  std::vector<unsigned char> copy(data, data + size);
  if (!copy.empty() && !query) copy[std::min<std::size_t>(2, copy.size() - 1)] |= 0x80;
  if (auto answer = inspectDnsResponse(copy, q)) {
    for (std::size_t at : answer->ttlOffsets)
      if (at + 4 > copy.size()) std::abort();
    ageDnsTtls(copy, answer->ttlOffsets, 30);
    setDnsId(copy, 7);
  }
  return 0;
}
