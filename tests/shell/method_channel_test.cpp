// Method channels between the shell and the app: what a caller sees for each kind of answer.

#include "app/channel/method_channel.h"

#include <gtest/gtest.h>

#include "app/channel/channel_port.h"
#include "wait.h"

namespace quillon {
namespace {

using testing::failureOf;
using testing::resultOf;

constexpr auto kName = "online.quillon/test";

TEST(MethodChannel, AnswersReachTheCallerAsValueMissingHandlerOrPlatformError) {
  Messenger messenger;
  MethodChannel shell(messenger, kName, ChannelSide::Shell);
  MethodChannel ui(messenger, kName, ChannelSide::Ui);
  shell.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "echo") result.success(call.argument);
    if (call.method == "fail") result.error("invalid_tray_state");
    if (call.method == "other") result.notImplemented();
  });

  EXPECT_EQ(resultOf(ui.invokeMethod("echo", QVariantMap{{"a", 1}})), QVariant(QVariantMap{{"a", 1}}));
  const PlatformError failed = failureOf<PlatformError>(ui.invokeMethod("fail"));
  EXPECT_EQ(failed.code(), "invalid_tray_state");
  EXPECT_EQ(failed.message(), "");
  // "Not implemented" is no platform error: the caller treats it as a channel nobody serves.
  EXPECT_NO_THROW(failureOf<MissingHandlerError>(ui.invokeMethod("other")));
}

TEST(MethodChannel, ACallGoesToTheOtherSideOnlyAndAnUnservedSideIsAMissingHandler) {
  Messenger messenger;
  MethodChannel shell(messenger, kName, ChannelSide::Shell);
  MethodChannel ui(messenger, kName, ChannelSide::Ui);
  int shellCalls = 0;
  shell.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    ++shellCalls;
    result.success();
  });
  // The UI side has no handler: a call from the shell is unserved, and the shell's own handler
  // never sees it.
  EXPECT_NO_THROW(failureOf<MissingHandlerError>(shell.invokeMethod("startVless")));
  EXPECT_EQ(shellCalls, 0);
  // Another channel's name reaches nobody either.
  MethodChannel stranger(messenger, "online.quillon/vpn", ChannelSide::Ui);
  EXPECT_NO_THROW(failureOf<MissingHandlerError>(stranger.invokeMethod("isTv")));
}

TEST(MethodChannel, DeliveryWaitsForTheLoopAndAnEndThatIsGoneIsUnserved) {
  Messenger messenger;
  MethodChannel ui(messenger, kName, ChannelSide::Ui);
  bool handled = false;
  auto shell = std::make_unique<MethodChannel>(messenger, kName, ChannelSide::Shell);
  shell->setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    handled = true;
    result.success();
  });
  auto first = ui.invokeMethod("update", QVariantMap());
  EXPECT_FALSE(handled) << "the handler ran inside invokeMethod";
  resultOf(first);
  EXPECT_TRUE(handled);

  // Destroyed between the call and its delivery: the call fails instead of reaching it.
  auto late = ui.invokeMethod("update", QVariantMap());
  shell.reset();
  EXPECT_NO_THROW(failureOf<MissingHandlerError>(late));
}

TEST(MethodChannel, OnlyTheFirstAnswerCounts) {
  Messenger messenger;
  MethodChannel shell(messenger, kName, ChannelSide::Shell);
  MethodChannel ui(messenger, kName, ChannelSide::Ui);
  shell.setMethodCallHandler([](const MethodCall&, MethodResult result) {
    MethodResult copy = result;
    copy.success(QString("first"));
    result.error("late");
    result.notImplemented();
  });
  EXPECT_EQ(resultOf(ui.invokeMethod("x")), QVariant(QString("first")));
}

async::Future<QVariant> failing(QString, QVariant) {
  const auto later = async::ready();
  co_await later;
  throw PlatformError("busy", "Занято");
}

TEST(ChannelPort, TheHomeControllersPortCarriesCallsAndAHandlersFailureBack) {
  Messenger messenger;
  MethodChannel shell(messenger, kName, ChannelSide::Shell);
  shell.setMethodCallHandler([](const MethodCall& call, MethodResult result) { result.success(call.method); });
  ChannelPort port(messenger, kName);
  EXPECT_EQ(resultOf(port.invoke("update", QVariant())), QVariant(QString("update")));

  port.setHandler(&failing);
  const PlatformError error = failureOf<PlatformError>(shell.invokeMethod("startVless"));
  EXPECT_EQ(error.code(), "busy");
  EXPECT_EQ(error.message(), "Занято");

  port.setHandler(nullptr);
  EXPECT_NO_THROW(failureOf<MissingHandlerError>(shell.invokeMethod("startVless")));
}

}  // namespace
}  // namespace quillon
