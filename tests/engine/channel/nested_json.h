#pragma once
// JSON nested `levels` deep around the number 1, for the request decoder's depth limit.

#include <string>

namespace quillon::testing {

inline std::string nestedJson(int levels, const std::string& open, const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += "1";
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

}  // namespace quillon::testing
