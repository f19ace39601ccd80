#pragma once
// The sending half of Vision while it pads: turns each write of inner bytes into padding
// blocks, decides when padding ends and whether the connection beneath may carry the inner
// bytes as they are from the next write on ("direct").

#include <span>
#include <vector>

#include "core/outbound/vision/padding_block.h"
#include "core/outbound/vision/traffic_state.h"

namespace quillon::core::vision {

class PaddingWriter {
 public:
  PaddingWriter(TrafficState& state, const UserId& userId, Testseed seed, RandomBelow random)
      : state_(state), userId_(userId), seed_(seed), random_(std::move(random)) {}

  struct Output {
    std::vector<unsigned char> bytes;
    bool goDirect = false;  // this write ended padding with the direct command
  };

  // True until a write ended padding; later writes go out as they are.
  bool padding() const { return padding_; }
  // True once anything was produced (the user id has gone out).
  bool started() const { return userIdSent_; }

  // The padding-only block a connection opens with when the application has said nothing yet.
  Output paddingOnly();
  // One write of inner bytes (the reference's "multi-buffer"); once padding is over, the bytes
  // as they are.
  Output pad(std::span<const unsigned char> write);

 private:
  void append(Output& out, Command command, std::span<const unsigned char> content, bool longPadding);

  TrafficState& state_;
  UserId userId_;
  Testseed seed_;
  RandomBelow random_;
  bool padding_ = true;
  bool userIdSent_ = false;
};

}  // namespace quillon::core::vision
