// The tray mirror's six entries and the tray's commands.

#include "home_fixture.h"

namespace quillon {
namespace {

using testing::external;
using testing::HomeTest;
using testing::q;
using testing::RecordingTray;

// Gives the tests both ends of the tray channel: last() is the newest map the home controller
// pushed, command() plays the part of a user clicking an entry. Without an update last() returns
// an empty map, so a lookup gives an invalid QVariant and back() is not called on an empty vector.
class HomeTrayTest : public HomeTest {
 protected:
  QVariantMap last() const { return tray->updates.empty() ? QVariantMap() : tray->updates.back(); }
  async::Future<QVariant> command(const char* method) { return tray->handler(q(method), QVariant()); }
};

TEST_F(HomeTrayTest, EntriesByState) {
  struct Case {
    const char* name;
    std::vector<Subscription> list;
    bool consent;
    const char* state;
    const char* title;
    QVariant command;
  };
  // Both accounts share the node and the flag and differ in accessState alone, so the missing
  // start command of the expired one can come from nothing else.
  Subscription account = external("quillon", {"q1.example"});
  account.quillon = true;
  account.accessState = QStringLiteral("active");
  Subscription ended = account;
  ended.accessState = QStringLiteral("expired");
  // An invalid QVariant is how the map says that an entry has no command and is disabled.
  const QVariant none;
  // Title and command are checked apart because they follow different rules. The title follows the
  // state, while a start command also needs a server, consent and, for the account, active access.
  // The "blocked" row has no consent and still offers stopVless: stopping does not depend on it.
  // The "disconnecting" row already shows the start title, but without a command.
  const Case cases[] = {
      {"no subscriptions", {}, true, "disconnected", "Включить VLESS · Сервер не выбран", none},
      {"before the disclosure was accepted",
       {external("a", {"a1.example"})},
       false,
       "disconnected",
       "Включить VLESS · a1.example",
       none},
      {"ready to start",
       {external("a", {"a1.example"})},
       true,
       "disconnected",
       "Включить VLESS · a1.example",
       QStringLiteral("startVless")},
      {"the account with active access",
       {account},
       true,
       "disconnected",
       "Включить VLESS · q1.example",
       QStringLiteral("startVless")},
      {"the account whose access ended", {ended}, true, "disconnected", "Включить VLESS · q1.example", none},
      {"connected",
       {external("a", {"a1.example"})},
       true,
       "connected",
       "Отключить VLESS · a1.example",
       QStringLiteral("stopVless")},
      {"blocked",
       {external("a", {"a1.example"})},
       false,
       "blocked",
       "Отключить VLESS · a1.example",
       QStringLiteral("stopVless")},
      {"disconnecting", {external("a", {"a1.example"})}, true, "disconnecting", "Включить VLESS · a1.example", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Consent is only ever written, not erased, so a row without it relies on this call to drop
    // what the row before stored. The case's values go in before start(), which is when the
    // controller begins to work with them.
    freshCase();
    storeSubscriptions(c.list);
    if (c.consent) storage->values[QStringLiteral("vpn-data-consent")] = QStringLiteral("v1");
    engine->status = {{"state", c.state}};
    start();
    const QVariantMap m = last();
    // Stops the case here if nothing was sent, since last() would then be empty. Five of the six
    // members are checked by name below.
    ASSERT_EQ(m.size(), 6);
    EXPECT_EQ(m[QStringLiteral("vlessTitle")].toString(), q(c.title));
    EXPECT_EQ(m[QStringLiteral("vlessCommand")], c.command);
    EXPECT_EQ(m[QStringLiteral("wireguardTitle")].toString(), q("Включить WireGuard · Конфигурация не выбрана"));
    EXPECT_EQ(m[QStringLiteral("wireguardProfile")].toString(), q("Конфигурация не выбрана"));
    EXPECT_FALSE(m[QStringLiteral("wireguardCommand")].isValid());
    EXPECT_EQ(home->trayAvailable(), std::optional<bool>(true));
  }
}

// Counts updates to show that a map is repeated only when the tray refused it.
TEST_F(HomeTrayTest, TheSameStateIsSentOnceAndAgainAfterAPlatformError) {
  storeSubscriptions({external("a", {"a1.example"})});
  start();
  const size_t sent = tray->updates.size();
  ASSERT_GE(sent, 1u);
  // Six seconds of scheduler time in steps of two, with the engine's status unchanged.
  for (int i = 0; i < 3; ++i) scheduler->advance(std::chrono::seconds(2));
  EXPECT_EQ(tray->updates.size(), sent) << "polls that change nothing send nothing";

  // The state has to change as well, or there would be no new map for the tray to refuse. The
  // recording tray keeps a refused map too, hence sent + 1.
  tray->answer = RecordingTray::Answer::platformError;
  engine->status = {{"state", "connected"}};
  run(home->pollStatus());
  const size_t afterError = tray->updates.size();
  EXPECT_EQ(afterError, sent + 1);
  tray->answer = RecordingTray::Answer::ok;
  // Nothing has changed since the refusal, so a second copy can only mean that the refused map was
  // not taken as delivered.
  run(home->updateTray());
  EXPECT_EQ(tray->updates.size(), afterError + 1) << "the refused map is sent again";
  // With sent = 1, afterError is 2: updates[1] is the refused map and updates[2] its repeat.
  EXPECT_EQ(tray->updates.back(), tray->updates[afterError - 1]);
  run(home->updateTray());
  EXPECT_EQ(tray->updates.size(), afterError + 1);
}

// Unlike a platform error, a missing channel is remembered: trayAvailable() turns false and later
// changes are not sent.
TEST_F(HomeTrayTest, AShellWithoutTheChannelIsNotAskedAgain) {
  tray->answer = RecordingTray::Answer::missing;
  storeSubscriptions({external("a", {"a1.example"})});
  start();
  EXPECT_EQ(home->trayAvailable(), std::optional<bool>(false));
  // The tray would accept and record a map from here on, so the empty list at the end proves that
  // none was offered even though the state changed.
  tray->answer = RecordingTray::Answer::ok;
  engine->status = {{"state", "connected"}};
  run(home->pollStatus());
  EXPECT_TRUE(tray->updates.empty());
}

TEST_F(HomeTrayTest, CommandsConnectAndDisconnect) {
  storeSubscriptions({external("a", {"a1.example"})});
  storage->values[QStringLiteral("vpn-data-consent")] = QStringLiteral("v1");
  start();
  ASSERT_TRUE(tray->handler);
  auto started = command("startVless");
  // A short drain leaves the command under way, so that the running flag can be seen; settle()
  // then carries it to its end.
  testing::drain(3);
  EXPECT_TRUE(home->trayCommandRunning());
  ASSERT_TRUE(testing::settle(started));
  testing::drain();
  EXPECT_FALSE(started.failed());
  EXPECT_EQ(engine->requestsOf("connect").size(), 1u);
  EXPECT_EQ(home->status(), u"connected");
  EXPECT_EQ(last()[QStringLiteral("vlessTitle")].toString(), q("Отключить VLESS · a1.example"));
  // While the command ran both entries were disabled.
  bool sawDisabled = false;
  // The whole record is searched because the newest map already belongs to the connected state. A
  // start title without a command is the disabled form.
  for (const QVariantMap& m : tray->updates)
    if (!m[QStringLiteral("vlessCommand")].isValid() &&
        m[QStringLiteral("vlessTitle")].toString().startsWith(q("Включить")))
      sawDisabled = true;
  EXPECT_TRUE(sawDisabled);

  // A stale command (the tunnel is already in the wanted state) does nothing.
  ASSERT_TRUE(testing::settle(command("startVless")));
  // The engine's record only grows, so a count still at 1 means that the second start sent no
  // request.
  EXPECT_EQ(engine->requestsOf("connect").size(), 1u);

  ASSERT_TRUE(testing::settle(command("stopVless")));
  testing::drain();
  EXPECT_EQ(engine->requestsOf("disconnect").size(), 1u);
  EXPECT_EQ(home->status(), u"disconnected");
  EXPECT_EQ(last()[QStringLiteral("vlessTitle")].toString(), q("Включить VLESS · a1.example"));
}

TEST_F(HomeTrayTest, CommandsThatDoNothing) {
  struct Case {
    const char* name;
    const char* state;
    bool consent;
    const char* method;
  };
  // Each row is stopped by a different condition. The first has consent and a server, which leaves
  // the reported state as the only reason not to connect.
  const Case cases[] = {
      {"start while the engine reports reconnecting", "reconnecting", true, "startVless"},
      {"start without consent", "disconnected", false, "startVless"},
      {"stop while disconnected", "disconnected", true, "stopVless"},
      {"an unknown command", "disconnected", true, "startSomething"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    storeSubscriptions({external("a", {"a1.example"})});
    if (c.consent) storage->values[QStringLiteral("vpn-data-consent")] = QStringLiteral("v1");
    engine->status = {{"state", c.state}};
    start();
    // An ignored command must still be answered; a future left open would fail here.
    ASSERT_TRUE(testing::settle(command(c.method)));
    testing::drain();
    // Both directions are checked, so a command mapped to the wrong request would show as well.
    EXPECT_TRUE(engine->requestsOf("connect").empty());
    EXPECT_TRUE(engine->requestsOf("disconnect").empty());
    EXPECT_TRUE(dialogs.empty()) << "the disclosure is answered only in the window";
    EXPECT_FALSE(home->trayCommandRunning());
  }
}

TEST_F(HomeTrayTest, ACommandDuringAGuardedActionIsDropped) {
  storeSubscriptions({external("a", {"a1.example"})});
  storage->values[QStringLiteral("vpn-data-consent")] = QStringLiteral("v1");
  start();
  // Keeps the guarded action open until resolve(), which makes the busy period as long as the test
  // needs.
  async::Promise<void> hold;
  auto action = home->guard([hold] { return hold.future(); });
  testing::drain();
  ASSERT_TRUE(home->busy());
  EXPECT_FALSE(last()[QStringLiteral("vlessCommand")].isValid()) << "the menu is disabled while the window acts";
  // The command is answered while the guard is still held, and no connect follows after the
  // release: it is dropped, not queued.
  ASSERT_TRUE(testing::settle(command("startVless")));
  hold.resolve();
  run(action);
  EXPECT_TRUE(engine->requestsOf("connect").empty());
  // Once the action is over the entry gets its command back without a further call from the test.
  EXPECT_EQ(last()[QStringLiteral("vlessCommand")].toString(), u"startVless");
}

}  // namespace
}  // namespace quillon
