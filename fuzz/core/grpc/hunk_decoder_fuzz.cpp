// What the gRPC transport reads from a server: gRPC messages holding Hunks, fed in pieces and
// drained into outputs whose sizes the input chooses. Nothing may crash or touch memory
// outside its buffers; cut differently, the same bytes must decode to the same data and the
// same verdict; and what the encoder writes must decode back to what it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/transport/grpc/hunk_codec.h"

using namespace quillon::core::grpc;

namespace {

// The decoded data, or false on a refused message.
bool decodeInPieces(std::span<const unsigned char> wire, std::size_t piece, std::size_t room, std::vector<unsigned char>& out) {
  HunkDecoder decoder;
  std::vector<unsigned char> buf(room);
  for (std::size_t at = 0; at < wire.size();) {
    auto in = wire.subspan(at, std::min(piece, wire.size() - at));
    at += in.size();
    while (!in.empty()) {
      auto step = decoder.decode(in, buf);
      if (!step) return false;
      if (step->consumed > in.size() || step->produced > buf.size()) std::abort();
      if (step->consumed == 0 && step->produced == 0) std::abort();  // no progress: a hang
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(step->produced));
      in = in.subspan(step->consumed);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t piece = 1 + data[0] % 64, room = 1 + data[1] % 64;
  std::span<const unsigned char> rest(data + 2, size - 2);

  std::vector<unsigned char> cut, whole;
  bool cutOk = decodeInPieces(rest, piece, room, cut);
  bool wholeOk = decodeInPieces(rest, rest.size() + 1, rest.size() + 1, whole);
  if (cutOk != wholeOk) std::abort();
  if (cutOk && cut != whole) std::abort();
  if (whole.size() > rest.size()) std::abort();

  // The input as tunnelled data, written as Hunks of the chosen piece size and as one
  // MultiHunk, decodes back to itself.
  std::vector<unsigned char> wire;
  std::vector<std::span<const unsigned char>> pieces;
  for (std::size_t at = 0; at < rest.size(); at += piece) {
    auto p = rest.subspan(at, std::min(piece, rest.size() - at));
    appendHunk(wire, p);
    pieces.push_back(p);
  }
  appendMultiHunk(wire, pieces);
  std::vector<unsigned char> back;
  if (!decodeInPieces(wire, room, piece, back)) std::abort();
  std::vector<unsigned char> twice(rest.begin(), rest.end());
  twice.insert(twice.end(), rest.begin(), rest.end());
  if (back != twice) std::abort();
  return 0;
}
