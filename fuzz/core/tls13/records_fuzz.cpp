// What a TLS server sends, cut into records as the client cuts it: header checks, the inner
// plaintext of protected records, handshake messages reassembled across records. Nothing may
// read outside the input, and what is yielded must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/security/tls13/record.h"
#include "core/security/tls13/tls13_constants.h"

using namespace quillon::core::tls13;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> input(data, size);
  HandshakeAssembler assembler;
  // The first byte decides whether records count as protected, as after ServerHello.
  const bool protectedRecords = size > 0 && (data[0] & 1);
  std::size_t at = protectedRecords ? 1 : 0;
  while (at + kRecordHeaderSize <= size) {
    RecordHeader h = readRecordHeader(std::span<const unsigned char, 5>(data + at, 5));
    if (checkRecordHeader(h, protectedRecords)) break;
    if (at + kRecordHeaderSize + h.length > size) break;
    auto body = input.subspan(at + kRecordHeaderSize, h.length);
    at += kRecordHeaderSize + h.length;
    std::span<const unsigned char> content = body;
    if (protectedRecords && h.type == kContentApplicationData) {
      auto inner = parseInnerPlaintext(body);
      if (!inner) continue;
      if (inner->length >= body.size()) std::abort();
      content = body.first(inner->length);
    }
    assembler.append(content);
    while (auto m = assembler.next()) {
      if (m->whole.size() != m->body.size() + 4 || m->whole.data() + 4 != m->body.data()) std::abort();
    }
    if (assembler.failed()) break;
  }
  return 0;
}
