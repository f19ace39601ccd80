// The Vision unpadder over what a lying server may send: it never reads past its input,
// never yields more bytes than it was given, and reaches the same bytes and state however the
// input is cut into reads (the first input byte picks a second cut).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/outbound/vision/unpadder.h"

using quillon::core::UserId;
using quillon::core::vision::Unpadder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A fixed user id that inputs can start with: the all-0x27 id.
  UserId id;
  id.fill(0x27);
  std::span<const unsigned char> in(data + 1, size - 1);
  Unpadder whole(id);
  std::vector<unsigned char> wholeOut;
  whole.feed(in, wholeOut);
  if (wholeOut.size() > in.size()) std::abort();

  std::size_t cut = in.empty() ? 0 : (std::size_t(data[0]) * 131) % (in.size() + 1);
  Unpadder split(id);
  std::vector<unsigned char> splitOut;
  split.feed(in.first(cut), splitOut);
  split.feed(in.subspan(cut), splitOut);
  if (splitOut != wholeOut || split.over() != whole.over() || split.midBlock() != whole.midBlock()) std::abort();
  if (whole.over() && split.endCommand() != whole.endCommand()) std::abort();

  Unpadder bytewise(id);
  std::vector<unsigned char> byteOut;
  for (std::size_t i = 0; i < in.size(); ++i) bytewise.feed(in.subspan(i, 1), byteOut);
  if (byteOut != wholeOut || bytewise.over() != whole.over()) std::abort();
  return 0;
}
