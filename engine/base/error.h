#pragma once
// Engine failures are values: a fixed English text, optionally wrapping the text of a lower
// layer as "context: inner". The texts never leave the engine except as reply codes.

#include <string>
#include <string_view>
#include <utility>

namespace quillon {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  // "context: inner", the way a platform failure is carried up with the step that hit it.
  static Error wrap(std::string_view context, const Error& inner) {
    std::string text(context);
    text += ": ";
    text += inner.text_;
    return Error(std::move(text));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

}  // namespace quillon
