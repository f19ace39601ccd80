/*
 * Decides how many of the application's bytes to hand on at once. A call first completes a held
 * record, then continues one being passed in pieces, and only then looks for new headers, since
 * before that the bytes are not at a record boundary. The caller advances by the consumed count
 * even when nothing is ready.
 */
#include "core/outbound/vision/record_cutter.h"

#include <algorithm>

namespace quillon::core::vision {

namespace {

// A TLS record header: content type 20-23, version 3.1-3.3 (what the record layer writes).
bool recordHeader(std::span<const unsigned char> b) {
  return b.size() >= 5 && b[0] >= 0x14 && b[0] <= 0x17 && b[1] == 0x03 && b[2] >= 0x01 && b[2] <= 0x03;
}

std::size_t recordSize(std::span<const unsigned char> b) { return 5 + ((std::size_t(b[3]) << 8) | b[4]); }

// The largest record TLS allows (2^14 plus expansion); anything claiming more is not one.
constexpr std::size_t kMaxRecord = 5 + 16384 + 256;

}  // namespace

RecordCutter::Take RecordCutter::take(std::span<const unsigned char> bytes, std::size_t limit, bool gather) {
  limit = std::max<std::size_t>(limit, 1);
  if (bytes.empty()) return {};
  if (!held_.empty()) {
    // The limit does not apply to a held record, which is returned whole.
    std::size_t n = std::min(bytes.size(), heldSize_ - held_.size());
    held_.insert(held_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (held_.size() < heldSize_) return {n, {}};
    // Moved to a member because the returned span must outlive this call.
    whole_ = std::move(held_);
    held_.clear();
    return {n, whole_};
  }
  if (recordLeft_ > 0) {
    std::size_t n = std::min({bytes.size(), recordLeft_, limit});
    recordLeft_ -= n;
    return {n, bytes.first(n)};
  }
  std::size_t at = 0;
  while (recordHeader(bytes.subspan(at))) {
    std::size_t next = at + recordSize(bytes.subspan(at));
    // With 105-byte records, 250 bytes and a limit of 8192, this stops at 210 and leaves 40 for
    // the next call.
    if (next > bytes.size() || next > limit) break;
    at = next;
  }
  if (at > 0) return {at, bytes.first(at)};
  if (recordHeader(bytes) && recordSize(bytes) > bytes.size()) {
    if (gather && recordSize(bytes) <= kMaxRecord) {
      held_.assign(bytes.begin(), bytes.end());
      heldSize_ = recordSize(bytes);
      return {bytes.size(), {}};
    }
    std::size_t n = std::min(bytes.size(), limit);
    // Later calls pass this remainder without looking for headers in it: 8000 bytes taken of 16406
    // leave 8406.
    recordLeft_ = recordSize(bytes) - n;
    return {n, bytes.first(n)};
  }
  std::size_t n = std::min(bytes.size(), limit);
  return {n, bytes.first(n)};
}

std::vector<unsigned char> RecordCutter::release() {
  std::vector<unsigned char> out = std::move(held_);
  held_.clear();
  return out;
}

}  // namespace quillon::core::vision
