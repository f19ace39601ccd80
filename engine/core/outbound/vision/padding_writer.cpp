/*
 * Wraps each write into padding blocks until the inner traffic shows that padding can stop, then
 * passes later writes through unchanged. The shared traffic state is updated first, and what it
 * has learned picks the branch for each piece.
 */
#include "core/outbound/vision/padding_writer.h"

namespace quillon::core::vision {

void PaddingWriter::append(Output& out, Command command, std::span<const unsigned char> content, bool longPadding) {
  std::size_t padding = paddingLength(content.size(), longPadding, seed_, random_);
  appendBlock(out.bytes, userIdSent_ ? nullptr : &userId_, command, content, padding);
  userIdSent_ = true;
}

PaddingWriter::Output PaddingWriter::paddingOnly() {
  Output out;
  append(out, Command::paddingContinue, {}, true);
  return out;
}

PaddingWriter::Output PaddingWriter::pad(std::span<const unsigned char> write) {
  Output out;
  if (!padding_) {
    out.bytes.assign(write.begin(), write.end());
    return out;
  }
  auto pieces = splitForBlocks(write);
  // All pieces are filtered before a block is built, so the first is already judged by what the
  // later ones showed.
  for (auto piece : pieces) filterTls(state_, piece);
  // Tested on the whole write, because a single piece may end in the middle of a record.
  const bool whole = wholeAppDataRecords(write);
  bool longPadding = state_.isTls;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    const bool last = i + 1 == pieces.size();
    const Command ending = state_.enableXtls ? Command::paddingDirect : Command::paddingEnd;
    if (state_.isTls && piece.size() >= 6 && startsAppData(piece) && whole) {
      // Inner application data: the handshake is over, padding it further hides nothing.
      Command command = last ? ending : Command::paddingContinue;
      append(out, command, piece, true);
      out.goDirect = command == Command::paddingDirect;
      padding_ = false;
      longPadding = false;
    } else if (!state_.isTls12OrAbove && state_.packetsToFilter <= 1) {
      // Not TLS (or too late to tell): end padding here and send the rest as it is.
      append(out, Command::paddingEnd, piece, longPadding);
      padding_ = false;
      for (std::size_t k = i + 1; k < pieces.size(); ++k) out.bytes.insert(out.bytes.end(), pieces[k].begin(), pieces[k].end());
      break;
    } else {
      // Padding is already off here when an earlier piece began whole records. A 16406-byte record
      // cut at 4096 gives four pieces; the first turns padding off, and the fourth, which has no
      // header of its own, carries the ending command.
      Command command = last && !padding_ ? ending : Command::paddingContinue;
      append(out, command, piece, longPadding);
      out.goDirect = command == Command::paddingDirect;
    }
  }
  return out;
}

}  // namespace quillon::core::vision
