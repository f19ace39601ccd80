/*
 * Gives Vision's error values a Boost error category with a name and messages, reached through one
 * accessor.
 */
#include "core/outbound/vision/vision_error.h"

#include <string>

namespace quillon::core::vision {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "quillon.vision"; }
  std::string message(int value) const override {
    switch (static_cast<VisionErrc>(value)) {
      case VisionErrc::truncatedBlock: return "vision: connection ended inside a padding block";
      case VisionErrc::badMuxFrame: return "vision: invalid mux frame";
    }
    return "vision: unknown error";
  }
};

}  // namespace

const boost::system::error_category& visionCategory() {
  // Boost tells categories without an id apart by address, so all codes must share this one
  // instance, built on first use.
  static const Category category;
  return category;
}

}  // namespace quillon::core::vision
