/*
 * Reads and patches DNS messages in wire format without building a full record tree. parseDnsQuery
 * extracts the single question, and inspectDnsResponse checks a response against it while noting
 * where each TTL lies. Those offsets let ageDnsTtls lower the lifetimes in place later, and the
 * question's end offset lets dnsServerFailure build a reply from the query's own bytes. Both get
 * helpers read without bounds checks, so callers test the length first.
 */
#include "core/dns/dns_message.h"

#include <algorithm>

namespace quillon::core {

namespace {

std::uint16_t get16(std::span<const unsigned char> m, std::size_t at) { return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]); }
std::uint32_t get32(std::span<const unsigned char> m, std::size_t at) {
  return std::uint32_t(m[at]) << 24 | std::uint32_t(m[at + 1]) << 16 | std::uint32_t(m[at + 2]) << 8 | m[at + 3];
}

// Reads a (possibly compressed) name starting at `at`; `next` is where the record goes on.
bool readName(std::span<const unsigned char> m, std::size_t at, std::string* name, std::size_t& next) {
  bool jumped = false;
  int hops = 0;
  std::size_t total = 0;
  for (;;) {
    if (at >= m.size()) return false;
    unsigned len = m[at];
    if ((len & 0xc0) == 0xc0) {
      // Pointers may form a loop, so a name that follows more than 32 of them is refused.
      if (at + 1 >= m.size() || ++hops > 32) return false;
      // Only the first pointer sets next: the record resumes after its two bytes, however far the
      // name itself jumps.
      if (!jumped) next = at + 2;
      jumped = true;
      at = ((len & 0x3f) << 8) | m[at + 1];
      continue;
    }
    if (len & 0xc0) return false;
    if (len == 0) {
      if (!jumped) next = at + 1;
      return true;
    }
    if (at + 1 + len > m.size() || (total += len + 1) > 255) return false;
    // Callers that only need to step over a name pass null. Letters are lowered so that names
    // compare without regard to case.
    if (name) {
      if (!name->empty()) *name += '.';
      for (std::size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(m[at + 1 + i]);
        *name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
    at += 1 + len;
  }
}

}  // namespace

Result<DnsQuestion> parseDnsQuery(std::span<const unsigned char> m) {
  if (m.size() < 12) return Error("dns: message too short");
  if (m[2] & 0x80) return Error("dns: not a query");
  if (get16(m, 4) != 1) return Error("dns: query must hold one question");
  DnsQuestion q;
  q.id = get16(m, 0);
  std::size_t next = 0;
  if (!readName(m, 12, &q.name, next) || next + 4 > m.size()) return Error("dns: malformed question");
  q.type = get16(m, next);
  q.klass = get16(m, next + 2);
  q.end = next + 4;
  return q;
}

Result<DnsAnswer> inspectDnsResponse(std::span<const unsigned char> m, const DnsQuestion& question) {
  if (m.size() < 12) return Error("dns: response too short");
  if (!(m[2] & 0x80)) return Error("dns: answer is not a response");
  if (get16(m, 4) != 1) return Error("dns: response must hold one question");
  std::string name;
  std::size_t at = 0;
  if (!readName(m, 12, &name, at) || at + 4 > m.size()) return Error("dns: malformed response question");
  // The message id is not compared here; only name, type and class are.
  if (name != question.name || get16(m, at) != question.type || get16(m, at + 2) != question.klass)
    return Error("dns: response answers another question");
  at += 4;
  DnsAnswer a;
  a.rcode = m[3] & 0x0f;
  const unsigned answers = get16(m, 6);
  const unsigned records = answers + get16(m, 8) + get16(m, 10);
  bool first = true;
  for (unsigned i = 0; i < records; ++i) {
    std::size_t next = 0;
    // Ten fixed bytes follow the name: type, class, TTL and data length, at offsets 0, 2, 4 and 8.
    if (!readName(m, at, nullptr, next) || next + 10 > m.size()) return Error("dns: malformed record");
    std::uint16_t type = get16(m, next);
    std::uint32_t ttl = get32(m, next + 4);
    std::size_t rdlen = get16(m, next + 8);
    if (next + 10 + rdlen > m.size()) return Error("dns: malformed record");
    // OPT pseudo-records carry no lifetime.
    if (type != 41) {
      // Offsets are kept for records of all three sections, but only answers count towards minTtl.
      // With no answers, minTtl keeps its default.
      a.ttlOffsets.push_back(next + 4);
      if (i < answers) {
        a.minTtl = first ? ttl : std::min(a.minTtl, ttl);
        first = false;
      }
    }
    at = next + 10 + rdlen;
  }
  return a;
}

void setDnsId(std::span<unsigned char> m, std::uint16_t id) {
  if (m.size() < 2) return;
  m[0] = static_cast<unsigned char>(id >> 8);
  m[1] = static_cast<unsigned char>(id);
}

void ageDnsTtls(std::span<unsigned char> m, const std::vector<std::size_t>& offsets, std::uint32_t elapsed) {
  for (std::size_t at : offsets) {
    if (at + 4 > m.size()) continue;
    std::uint32_t ttl = get32(m, at);
    // Clamped at zero because the subtraction is unsigned: 300 aged by 40 gives 260, while aged by
    // 400 it gives 0 instead of wrapping to a huge lifetime.
    ttl = ttl > elapsed ? ttl - elapsed : 0;
    m[at] = static_cast<unsigned char>(ttl >> 24);
    m[at + 1] = static_cast<unsigned char>(ttl >> 16);
    m[at + 2] = static_cast<unsigned char>(ttl >> 8);
    m[at + 3] = static_cast<unsigned char>(ttl);
  }
}

std::vector<unsigned char> dnsServerFailure(std::span<const unsigned char> query, const DnsQuestion& q) {
  // q must come from parsing this same query. Its end is then at least 17, so the header bytes
  // written below exist, and anything after the question is dropped.
  std::vector<unsigned char> out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(q.end));
  out[2] = static_cast<unsigned char>(0x80 | (out[2] & 0x79));  // QR, keep opcode and RD
  out[3] = 0x80 | 2;                                            // RA, SERVFAIL
  // Zeroes the answer, authority and additional counts, since those records were cut off; the
  // question count in bytes 4 and 5 stays at one.
  for (int i = 6; i < 12; ++i) out[i] = 0;
  return out;
}

}  // namespace quillon::core
