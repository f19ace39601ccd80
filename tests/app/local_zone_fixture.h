#pragma once
// Texts with local times are checked in a zone of our choosing, three hours east of UTC
// all year, so they do not depend on the machine that runs the tests.

#include <cstdlib>
#include <ctime>

namespace quillon::testing {

inline const bool kFixedLocalZone = [] {
  ::setenv("TZ", "QLT-3", 1);
  ::tzset();
  return true;
}();

}  // namespace quillon::testing
