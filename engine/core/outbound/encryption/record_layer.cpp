/*
 * Turns plaintext into sealed records and back, with one counting AEAD per direction, so records
 * must be opened in the order they were sealed. Both sides replace the AEAD after the same record,
 * which keeps their keys in step.
 */
#include "core/outbound/encryption/record_layer.h"

namespace quillon::core::encryption {

Status RecordSealer::seal(std::span<const unsigned char> plaintext, std::vector<unsigned char>& out) {
  while (!plaintext.empty()) {
    const std::size_t n = std::min(plaintext.size(), kMaxRecordPlaintext);
    const std::size_t at = out.size();
    out.resize(at + kRecordHeaderSize + n + kTagSize);
    writeRecordHeader(n + kTagSize, out.data() + at);
    // Taken after the resize, which may move the storage.
    auto record = std::span(out).subspan(at);
    if (auto s = aead_.seal(plaintext.first(n), record.first(kRecordHeaderSize), record.subspan(kRecordHeaderSize)); !s)
      return s;
    // The context is the finished record with its tag, so the key change has to follow the seal.
    if (aead_.wrapped()) {
      auto next = CountingAead::create(alg_, record, key_);
      if (!next) return next.error();
      aead_ = std::move(*next);
    }
    plaintext = plaintext.subspan(n);
  }
  return okStatus();
}

RecordOpener::Step RecordOpener::open(std::span<const unsigned char> data, std::vector<unsigned char>& plaintext) {
  if (data.size() < kRecordHeaderSize) return {Verdict::needMore, 0, kRecordHeaderSize};
  const std::size_t body = recordBodySize(data.first<kRecordHeaderSize>());
  if (body == 0) return {Verdict::badHeader};
  const std::size_t size = kRecordHeaderSize + body;
  // The first wait is for 5 bytes, the second for the whole record: a body of 100 gives a wanted
  // of 105.
  if (data.size() < size) return {Verdict::needMore, 0, size};
  const auto record = data.first(size);
  plaintext.resize(body - kTagSize);
  if (!aead_.open(record.subspan(kRecordHeaderSize), record.first(kRecordHeaderSize), plaintext)) {
    plaintext.clear();
    return {Verdict::badRecord};
  }
  if (aead_.wrapped()) {
    auto next = CountingAead::create(alg_, record, key_);
    if (!next) return {Verdict::badRecord};
    aead_ = std::move(*next);
  }
  return {Verdict::opened, size};
}

}  // namespace quillon::core::encryption
