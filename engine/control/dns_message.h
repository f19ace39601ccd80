#pragma once
// The DNS wire format, as far as the engine's own resolvers need it: a query with one question,
// and the decoding of an answer's header, questions and answer records. Decoding never trusts
// the input: every length and pointer is checked, and compression loops end.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon::control {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;

struct DnsQuestion {
  std::string name;  // wire form of the name (length-prefixed labels), as it stands in the message
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  friend bool operator==(const DnsQuestion&, const DnsQuestion&) = default;
};

struct DnsRecord {
  std::string owner;  // dotted, with the final dot, letters as they came
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;

  bool isResponse() const { return (flags & 0x8000) != 0; }
  int responseCode() const { return flags & 0x000f; }
};

// A query with recursion desired and one question; the name is made fully qualified.
// Fails for names that do not fit the wire format.
Result<std::vector<std::uint8_t>> encodeDnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type);

Result<DnsMessage> decodeDnsMessage(std::span<const std::uint8_t> wire);

// "Name." with the final dot, as the owner names of decoded records read.
std::string fullyQualified(std::string_view name);

}  // namespace quillon::control
