// What the xhttp transport reads from a server over HTTP/1.1: a response head, the framing
// it declares, and a chunked body fed in pieces whose sizes the input chooses. Nothing may
// crash, read or write outside its buffers, or produce more body than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "core/transport/xhttp/chunked_decoder.h"
#include "core/transport/xhttp/h1_message.h"

using namespace quillon::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the piece and output sizes.
  std::size_t piece = 1 + data[0] % 64, room = 1 + data[1] % 64;
  std::span<const unsigned char> rest(data + 2, size - 2);
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (auto end = text.find("\r\n\r\n"); end != std::string_view::npos) {
    if (auto head = parseResponseHead(text.substr(0, end + 4))) (void)xhttp::bodyFraming(*head);
  }
  xhttp::ChunkedDecoder decoder;
  std::vector<unsigned char> out(room);
  std::size_t used = 0, produced = 0;
  while (used < rest.size() && !decoder.done()) {
    auto in = rest.subspan(used, std::min(piece, rest.size() - used));
    auto step = decoder.decode(in, out);
    if (!step) break;
    if (step->consumed > in.size() || step->produced > out.size()) std::abort();
    if (step->consumed == 0 && step->produced == 0) break;
    used += step->consumed;
    produced += step->produced;
  }
  if (produced > rest.size()) std::abort();
  return 0;
}
