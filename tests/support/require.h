#pragma once
// What a test needs from the machine (root, a peer program, a program built beside it): where it
// is missing, the test is skipped and says what is missing; in CI (CI=true) the machine is meant
// to have everything, so there the test fails instead. A skip must never read as a pass there.
//
// Only for prerequisites: a failing call of the code under test is a failure, never a skip.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillon::testing {

inline bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

inline bool isRoot() { return ::geteuid() == 0; }

inline bool installed(const std::string& path) { return std::filesystem::exists(path); }

}  // namespace quillon::testing

// Returns from the calling void function (SetUp, a test body) unless `condition` holds: skipped
// outside CI, failed in CI, naming `what` is missing. Callers of a helper that uses it check
// IsSkipped()/HasFatalFailure() (or wrap it in ASSERT_NO_FATAL_FAILURE), as with GTEST_SKIP.
#define QUILLON_REQUIRE(condition, what)                                \
  switch (0)                                                            \
  case 0:                                                               \
  default:                                                              \
    if (condition) {                                                    \
    } else if (::quillon::testing::inCi())                              \
      GTEST_FAIL() << "missing in CI (CI=true): " << (what);            \
    else                                                                \
      GTEST_SKIP() << "missing: " << (what)

#define QUILLON_REQUIRE_ROOT(why) QUILLON_REQUIRE(::quillon::testing::isRoot(), std::string("root, ") + (why))

// A program the test runs as its peer: `name` says which, `path` where it is looked for.
#define QUILLON_REQUIRE_PROGRAM(name, path) \
  QUILLON_REQUIRE(::quillon::testing::installed(path), std::string(name) + " (" + (path) + ")")
