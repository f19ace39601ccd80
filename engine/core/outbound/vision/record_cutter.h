#pragma once
// Takes what the application writes at the inner TLS record boundaries while Vision pads, so
// that each padded write holds whole records. Only a write of whole application-data records
// ends padding, but the application's writes need not follow its records: a TLS library
// flushes its records in pieces of its buffer's size (16384 bytes, say, of a 16406-byte record).
// Over a socket those pieces would arrive together; here the start of a record is held back
// until its end has been written.

#include <cstddef>
#include <span>
#include <vector>

namespace quillon::core::vision {

class RecordCutter {
 public:
  struct Take {
    std::size_t consumed = 0;
    std::span<const unsigned char> ready;  // to pad now; empty while a record is held back
  };

  // Takes at most `limit` bytes (at least one): whole records when the bytes start with some;
  // with `gather`, the start of a record they do not finish is held back until it is whole.
  // `ready` stays valid until the next call.
  Take take(std::span<const unsigned char> bytes, std::size_t limit, bool gather);

  // Bytes of an unfinished record held back; the stream ends, so they go as they are.
  std::vector<unsigned char> release();

 private:
  std::vector<unsigned char> held_;
  std::size_t heldSize_ = 0;    // the size of the held record, header included
  std::vector<unsigned char> whole_;  // a held record once complete
  std::size_t recordLeft_ = 0;  // bytes of a record begun in an earlier write, not held back
};

}  // namespace quillon::core::vision
