#pragma once
// Tests that change ownership of files or build network objects need root. Outside CI they are
// skipped without it; in CI (CI=true) a missing prerequisite is a failure.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#define QUILLON_WG_REQUIRE_ROOT()                                                   \
  do {                                                                              \
    if (::geteuid() != 0) {                                                         \
      const char* ci = std::getenv("CI");                                           \
      if (ci && std::string_view(ci) == "true") FAIL() << "needs root (CI=true)";   \
      GTEST_SKIP() << "needs root";                                                 \
    }                                                                               \
  } while (0)
