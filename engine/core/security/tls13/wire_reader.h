#pragma once
// Bounds-checked reading of TLS's big-endian integers and length-prefixed vectors. A read past
// the end leaves the reader failed; callers check ok() once at the end of a structure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillon::core::tls13 {

class WireReader {
 public:
  explicit WireReader(std::span<const unsigned char> data) : data_(data) {}

  bool ok() const { return ok_; }
  bool empty() const { return pos_ >= data_.size(); }
  std::size_t left() const { return ok_ ? data_.size() - pos_ : 0; }
  // Whole and consumed to the last byte.
  bool done() const { return ok_ && pos_ == data_.size(); }

  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u24() { return static_cast<std::uint32_t>(take(3)); }
  std::span<const unsigned char> bytes(std::size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return {};
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // A vector with a length prefix of 1, 2 or 3 bytes.
  std::span<const unsigned char> vec8() { return bytes(u8()); }
  std::span<const unsigned char> vec16() { return bytes(u16()); }
  std::span<const unsigned char> vec24() { return bytes(u24()); }
  void fail() { ok_ = false; }

 private:
  std::uint32_t take(std::size_t n) {
    if (!ok_ || n > data_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }

  std::span<const unsigned char> data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends TLS integers and length-prefixed vectors; a prefix is back-filled when its vector ends.
class WireWriter {
 public:
  explicit WireWriter(std::vector<unsigned char>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<unsigned char>(v >> 8));
    out_.push_back(static_cast<unsigned char>(v));
  }
  void u24(std::uint32_t v) {
    out_.push_back(static_cast<unsigned char>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const unsigned char> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // Opens a vector with a `width`-byte length; close() with the returned mark fills it in.
  std::size_t open(int width) {
    std::size_t mark = out_.size();
    out_.insert(out_.end(), static_cast<std::size_t>(width), 0);
    widths_.push_back(width);
    return mark;
  }
  void close(std::size_t mark) {
    int width = widths_.back();
    widths_.pop_back();
    std::size_t n = out_.size() - mark - static_cast<std::size_t>(width);
    for (int i = width - 1; i >= 0; --i, n >>= 8)
      out_[mark + static_cast<std::size_t>(i)] = static_cast<unsigned char>(n);
  }

 private:
  std::vector<unsigned char>& out_;
  std::vector<int> widths_;
};

}  // namespace quillon::core::tls13
