/*
 * Builds DNS queries and decodes replies. Decoding moves a single offset through the message, with
 * a bounds check before each read, and readName expands compressed names for questions and answer
 * records alike. The first inconsistency fails the whole message, so callers never see a partly
 * decoded one.
 */
#include "control/dns_message.h"

namespace quillon::control {

namespace {

constexpr std::size_t kHeaderSize = 12;
// Counts the length bytes and the closing root label as well as the letters.
constexpr std::size_t kMaxNameWire = 255;

// Network byte order, so 0x01 0x2c reads as 300. There is no bounds check here: the caller must
// have made sure that both bytes exist.
std::uint16_t read16(std::span<const std::uint8_t> w, std::size_t at) {
  return static_cast<std::uint16_t>((w[at] << 8) | w[at + 1]);
}

// Each byte is widened before its shift; a top byte of 0x80 or more would otherwise be shifted
// into the sign bit of an int. The caller checks the bounds.
std::uint32_t read32(std::span<const std::uint8_t> w, std::size_t at) {
  return (std::uint32_t{w[at]} << 24) | (std::uint32_t{w[at + 1]} << 16) | (std::uint32_t{w[at + 2]} << 8) |
         std::uint32_t{w[at + 3]};
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

Error malformed() { return Error("malformed DNS message"); }

struct Name {
  std::string wire;    // expanded labels with their length bytes, ending in the root label
  std::string dotted;  // with the final dot; '.' and '\' inside a label are escaped
};

// Reads the name at `at` and moves `at` past it in the message (a pointer ends the name where it
// stands). Pointers must go backwards, so a chain of them always ends.
Result<Name> readName(std::span<const std::uint8_t> w, std::size_t& at) {
  Name name;
  std::size_t pos = at;
  bool jumped = false;
  while (true) {
    if (pos >= w.size()) return malformed();
    std::uint8_t len = w[pos];
    // Two set top bits mark a pointer, and the other 14 bits are an offset from the start of the
    // message: 0xc0 0x0c points to 12, the first byte after the header.
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= w.size()) return malformed();
      std::size_t target = (std::size_t{len & 0x3fu} << 8) | w[pos + 1];
      if (target >= pos) return malformed();
      // Only the first pointer fixes where the caller goes on reading; what follows it is read
      // elsewhere in the message.
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    // The remaining two patterns of the top bits are refused, so from here on a length is at most
    // 63.
    if ((len & 0xc0) != 0) return malformed();
    if (len == 0) {
      name.wire.push_back('\0');
      if (!jumped) at = pos + 1;
      if (name.dotted.empty()) name.dotted.push_back('.');  // the root name
      return name;
    }
    if (pos + 1 + len > w.size()) return malformed();
    // The last 1 keeps room for the root label: with 190 bytes so far, a label of 63 just fits at
    // 255. This limit also ends a pointer that leads back to labels running into it again, since
    // each round lengthens the name.
    if (name.wire.size() + 1 + len + 1 > kMaxNameWire) return malformed();
    name.wire.push_back(static_cast<char>(len));
    for (std::size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(w[pos + 1 + i]);
      name.wire.push_back(c);
      // Without the escape, one label "a.b" would read the same as the two labels "a" and "b".
      if (c == '.' || c == '\\') name.dotted.push_back('\\');
      name.dotted.push_back(c);
    }
    name.dotted.push_back('.');
    pos += 1 + len;
  }
}

}  // namespace

std::string fullyQualified(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

Result<std::vector<std::uint8_t>> encodeDnsQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::vector<std::uint8_t> out;
  put16(out, id);
  put16(out, 0x0100);  // a query, recursion desired
  // The four counts of the header: one question, then no answer, authority or additional records.
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  std::string fqdn = fullyQualified(name);
  if (fqdn == ".") return Error("invalid DNS name");
  std::size_t start = 0;
  std::size_t wireSize = 0;
  while (start < fqdn.size()) {
    // The name ends in a dot, so a dot is always found and the subtraction below cannot involve
    // npos.
    std::size_t dot = fqdn.find('.', start);
    std::size_t len = dot - start;
    // An empty label, as in "a..b", would encode as the root and end the name early; a length of
    // 64 or more would spill into the two bits that mark pointers.
    if (len == 0 || len > 63) return Error("invalid DNS name");
    wireSize += 1 + len;
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), fqdn.begin() + static_cast<std::ptrdiff_t>(start),
               fqdn.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  if (wireSize + 1 > kMaxNameWire) return Error("invalid DNS name");
  out.push_back(0);
  put16(out, type);
  put16(out, kClassIN);
  return out;
}

Result<DnsMessage> decodeDnsMessage(std::span<const std::uint8_t> w) {
  if (w.size() < kHeaderSize) return malformed();
  DnsMessage m;
  m.id = read16(w, 0);
  m.flags = read16(w, 2);
  std::size_t questions = read16(w, 4);
  std::size_t answers = read16(w, 6);
  std::size_t at = kHeaderSize;
  // The count comes from the message and nothing is reserved for it; a count larger than the
  // content runs into a bounds check.
  for (std::size_t i = 0; i < questions; ++i) {
    auto name = readName(w, at);
    if (!name) return name.error();
    if (at + 4 > w.size()) return malformed();
    m.questions.push_back(DnsQuestion{std::move(name->wire), read16(w, at), read16(w, at + 2)});
    at += 4;
  }
  for (std::size_t i = 0; i < answers; ++i) {
    auto name = readName(w, at);
    if (!name) return name.error();
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes.
    if (at + 10 > w.size()) return malformed();
    DnsRecord r;
    r.owner = std::move(name->dotted);
    r.type = read16(w, at);
    r.klass = read16(w, at + 2);
    r.ttl = read32(w, at + 4);
    std::size_t length = read16(w, at + 8);
    at += 10;
    if (at + length > w.size()) return malformed();
    // The data is copied raw, so a name inside it may still hold pointers that mean nothing
    // without the whole message.
    r.data.assign(w.begin() + static_cast<std::ptrdiff_t>(at), w.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    m.answers.push_back(std::move(r));
  }
  // Authority and additional records are of no use to us and are not read.
  return m;
}

}  // namespace quillon::control
