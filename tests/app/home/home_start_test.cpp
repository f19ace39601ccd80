// Start-up: what is read from storage and in which order, and what a broken store leaves.

#include "home_fixture.h"

namespace quillon {
namespace {

using testing::external;
using testing::HomeTest;
using testing::q;

// Each case seeds storage directly and then checks the indexes and flags the controller derives
// from it. No case may leave a message: a stale selection is an ordinary situation here, unlike
// the unreadable data tested further down.
TEST_F(HomeTest, StartReadsTheStoredSelectionAndSettings) {
  struct Case {
    const char* name;
    const char* selection;  // "server-selection", or none
    const char* kill;
    const char* consent;
    int subscription;
    int server;
    bool killSwitch;
    bool dataConsent;
  };
  const auto a = external("a", {"a1.example", "a2.example"});
  const auto b = external("b", {"b1.example", "b2.example", "b3.example"});
  const QString b3 = fromUtf8(b.nodes[2].toJson().dump());
  // The selection stores the whole node under its subscription id, not an index. Node 2 of "b"
  // must therefore be found again as subscription 1, server 2. The string is a named local because
  // the table keeps only its c_str() pointer.
  const std::string byServer = R"({"subscriptionId":"b","nodes":{"b":)" + b3.toStdString() + "}}";
  // The flags match exact text: "true" turns the kill switch on while "yes" does not, and "v1"
  // counts as consent while "v0" and an empty value do not.
  const Case cases[] = {
      {"nothing stored", nullptr, nullptr, nullptr, 0, 0, false, false},
      {"selected subscription and its server found by link", byServer.c_str(), "true", "v1", 1, 2, true, true},
      {"an id that matches no subscription stays at 0", R"({"subscriptionId":"gone","nodes":{}})", "false", "v0", 0, 0,
       false, false},
      {"a server that is no longer listed falls back to the first",
       R"({"subscriptionId":"b","nodes":{"b":{"uri":"vless://x@gone:1","name":"gone"}}})", "yes", "", 1, 0, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    storeSubscriptions({a, b});
    if (c.selection) storage->values[QStringLiteral("server-selection")] = q(c.selection);
    if (c.kill) storage->values[QStringLiteral("kill")] = q(c.kill);
    if (c.consent) storage->values[QStringLiteral("vpn-data-consent")] = q(c.consent);
    start();
    EXPECT_EQ(home->selectedSubscriptionIndex(), c.subscription);
    EXPECT_EQ(home->selectedServerIndex(), c.server);
    EXPECT_EQ(home->killSwitch(), c.killSwitch);
    EXPECT_EQ(home->dataConsent(), c.dataConsent);
    EXPECT_EQ(home->message(), std::nullopt);
    EXPECT_EQ(home->subscriptions().size(), 2u);
  }
}

// The controller is built by hand because the fixture's start() waits for ready(), which cannot
// come while the engine holds back its status reply.
TEST_F(HomeTest, StartAsksTheEngineForItsStatusBeforeShowingTheTabs) {
  engine->status = {{"state", "connected"}, {"reason", ""}};
  engine->holdStatus = true;
  home = std::make_unique<HomeController>(environment());
  home->start();
  ASSERT_TRUE(testing::spinUntil([this] { return !engine->requestsOf("status").empty(); }));
  // Runs whatever is already queued, so the two checks below show that start-up is really waiting
  // for the reply and has not merely been slow.
  testing::drain();
  EXPECT_FALSE(home->ready());
  EXPECT_TRUE(tray->updates.empty());  // nothing is mirrored before start-up ends
  engine->releaseStatus();
  ASSERT_TRUE(testing::spinUntil([this] { return home->ready(); }));
  testing::drain();
  EXPECT_EQ(home->status(), u"connected");
  EXPECT_EQ(home->panelTitle(), q("Подключено"));
  ASSERT_FALSE(tray->updates.empty());
  EXPECT_EQ(scheduler->activeTimers(), 3u);  // the status poll, the refresh and the update checker
}

TEST_F(HomeTest, UnreadableStoredDataIsReportedAndLeftAsItWas) {
  struct Case {
    const char* name;
    const char* subscriptions;
    const char* selection;
  };
  // The first three cases break the list at different depths: syntax, outer type and field type.
  // The last two keep a valid empty list, so that only the selection can cause the failure.
  const Case cases[] = {
      {"subscriptions not JSON", "[{", nullptr},
      {"subscriptions not an array", R"({"id":"a"})", nullptr},
      {"a subscription of the wrong shape", R"([{"id":5}])", nullptr},
      {"selection not JSON", "[]", "{"},
      {"selection nodes not an object", "[]", R"({"subscriptionId":null,"nodes":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    storage->values[QStringLiteral("subscriptions")] = q(c.subscriptions);
    if (c.selection) storage->values[QStringLiteral("server-selection")] = q(c.selection);
    // Taken before start(), so a rewrite during start-up would show up as well as a later one.
    const auto before = storage->values;
    start();
    EXPECT_EQ(home->message(), q("Не удалось прочитать сохранённые настройки"));
    EXPECT_TRUE(home->ready());
    // Lets timers due within five seconds fire, which would expose a delayed save.
    scheduler->advance(std::chrono::seconds(5));
    EXPECT_EQ(storage->values, before) << "nothing is overwritten until the user acts";
  }
}

// A failed status request must not block start-up: start() itself asserts that the controller
// becomes ready. Erasing the failure and advancing two seconds lets the next poll correct the
// status without user action.
TEST_F(HomeTest, EngineThatCannotBeAskedShowsUnavailableAndTheNextPollRetries) {
  engine->failing[QStringLiteral("status")] = QString();
  start();
  EXPECT_EQ(home->status(), u"unavailable");
  engine->failing.erase(QStringLiteral("status"));
  scheduler->advance(std::chrono::seconds(2));
  ASSERT_TRUE(testing::spinUntil([this] { return home->status() == u"disconnected"; }));
}

TEST_F(HomeTest, OnlyOneStatusRequestIsOutstanding) {
  start();
  engine->holdStatus = true;
  const size_t before = engine->requestsOf("status").size();
  // Five poll periods pass while the first reply is held, yet the count grows by one only, because
  // a poll is skipped as long as a request is pending.
  for (int i = 0; i < 5; ++i) scheduler->advance(std::chrono::seconds(2));
  EXPECT_EQ(engine->requestsOf("status").size(), before + 1);
  engine->releaseStatus();
  // The reply has to be processed before the clock moves again; otherwise the request would still
  // count as pending and the next poll would be skipped too.
  testing::drain();
  scheduler->advance(std::chrono::seconds(2));
  EXPECT_EQ(engine->requestsOf("status").size(), before + 2);
}

TEST_F(HomeTest, PersistWritesTheListAndTheSelectionWithNullWithoutSubscriptions) {
  start();
  run(home->persist());
  EXPECT_EQ(storage->values[QStringLiteral("subscriptions")], u"[]");
  EXPECT_EQ(storage->values[QStringLiteral("server-selection")], q(R"({"subscriptionId":null,"nodes":{}})"));

  storeSubscriptions({external("a", {"a1.example"}), external("b", {"b1.example", "b2.example"})});
  freshCase();
  storeSubscriptions({external("a", {"a1.example"}), external("b", {"b1.example", "b2.example"})});
  // The stored nodes hold only an entry for "gone", which is not in the list. After server 1 of
  // "b" is selected, the saved object must hold "b" alone, so its size is 1 and not 2.
  storage->values[QStringLiteral("server-selection")] =
      q(R"({"subscriptionId":"b","nodes":{"gone":{"uri":"vless://x@gone:1","name":"gone"}}})");
  start();
  // No persist() call follows: selecting a server has to save the selection by itself.
  run(home->selectServer(1, 1));
  const Json selection = Json::parse(storage->values[QStringLiteral("server-selection")].toStdString());
  EXPECT_EQ(selection["subscriptionId"], "b");
  EXPECT_EQ(selection["nodes"].size(), 1u) << "entries of vanished subscriptions are dropped";
  EXPECT_EQ(selection["nodes"]["b"]["name"], "b2.example");
}

}  // namespace
}  // namespace quillon
