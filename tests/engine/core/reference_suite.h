#pragma once
// A test suite against the reference server: the suite's directory and test CA (trusted by
// the client side as a machine trusts its system roots), the server once the suite started it,
// and each test skipped where the server is not installed (failed in CI) or failed where it did
// not start.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "peer_process.h"
#include "support/require.h"
#include "test_ca.h"

namespace quillon::core::test {

// `Suite` is the fixture itself, so that each suite has state of its own.
template <class Suite>
class ReferenceSuite : public ::testing::Test {
 protected:
  // The first steps of SetUpTestSuite: false where there is no server to test against or no CA.
  static bool prepareSuite() {
    if (!std::filesystem::exists(QUILLON_XRAY_PATH)) return false;
    dir_ = new TempDir();
    ca_ = new TestCa();
    if (!makeTestCa(dir_->path(), *ca_)) return false;
    ::setenv("SSL_CERT_FILE", ca_->caFile.c_str(), 1);
    return true;
  }
  // The last steps of TearDownTestSuite, after the suite's own servers are gone.
  static void releaseSuite() {
    server_.reset();
    delete ca_;
    delete dir_;
    ca_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    QUILLON_REQUIRE_PROGRAM("the reference proxy core", QUILLON_XRAY_PATH);
    ASSERT_TRUE(ready_) << "reference server did not start; see its log in " << (dir_ ? dir_->path() : "?");
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestCa* ca_ = nullptr;
  static inline std::unique_ptr<PeerProcess> server_;
  static inline bool ready_ = false;
};

}  // namespace quillon::core::test
