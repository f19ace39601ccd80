/*
 * AnswerSpec::wire() writes the header, the questions and then the records, using put16() and
 * putName() for the encoding. The counts in the header follow from the two vectors, names are
 * never compressed and no value is checked. A test that needs a pointer or a count that disagrees
 * with the contents has to alter the returned bytes.
 */
#pragma once
// Builds DNS answers for tests, field by field, so each case can break exactly one thing.

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::control::testing {

struct RecordSpec {
  std::string owner;  // dotted, without the final dot
  std::uint16_t type;
  std::uint32_t ttl;
  std::vector<std::uint8_t> data;
};

// Network byte order, high byte first: 0x8180 becomes 0x81, 0x80.
inline void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Puts a length before each label and a 0 at the end: "a.bc" becomes 1 a 2 b c 0. An empty string
// gives the 0 alone, which is the root name.
inline void putName(std::vector<std::uint8_t>& out, const std::string& dotted) {
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
}

struct AnswerSpec {
  std::uint16_t id = 0;
  std::uint16_t flags = 0x8180;  // response, recursion desired and available, no error
  std::vector<std::pair<std::string, std::uint16_t>> questions;
  std::vector<RecordSpec> records;

  std::vector<std::uint8_t> wire() const {
    std::vector<std::uint8_t> out;
    put16(out, id);
    put16(out, flags);
    put16(out, static_cast<std::uint16_t>(questions.size()));
    put16(out, static_cast<std::uint16_t>(records.size()));
    put16(out, 0);
    put16(out, 0);
    for (const auto& [name, type] : questions) {
      putName(out, name);
      put16(out, type);
      put16(out, 1);
    }
    for (const auto& r : records) {
      putName(out, r.owner);
      put16(out, r.type);
      put16(out, 1);
      // The TTL has 32 bits and goes out as two halves, high one first: 300 is written as 0, then
      // 300.
      put16(out, static_cast<std::uint16_t>(r.ttl >> 16));
      put16(out, static_cast<std::uint16_t>(r.ttl));
      put16(out, static_cast<std::uint16_t>(r.data.size()));
      out.insert(out.end(), r.data.begin(), r.data.end());
    }
    return out;
  }
};

inline RecordSpec a(std::string owner, std::vector<std::uint8_t> v4, std::uint32_t ttl = 300) {
  return {std::move(owner), 1, ttl, std::move(v4)};
}

}  // namespace quillon::control::testing
