/*
 * Takes a SubscriptionPush through creation, initialize() and a repeated dispose(), expecting the
 * state to read idle throughout and initialize() to settle without failing.
 */
#include <gtest/gtest.h>

#include "app/push.h"
#include "wait.h"

namespace quillon {
namespace {

TEST(SubscriptionPush, IdleThroughItsWholeLife) {
  SubscriptionPush push;
  EXPECT_EQ(push.state(), QStringLiteral("idle"));
  const auto initialized = push.initialize();
  ASSERT_TRUE(testing::settle(initialized));
  EXPECT_FALSE(initialized.failed());
  EXPECT_EQ(push.state(), QStringLiteral("idle"));
  push.dispose();
  push.dispose();  // sign-out after a revocation disposes twice
  EXPECT_EQ(push.state(), QStringLiteral("idle"));
}

}  // namespace
}  // namespace quillon
