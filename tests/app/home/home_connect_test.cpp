// Connect, disconnect and server switches through the real engine client, and the rules
// for the banner, the failure alert and the kill switch.

#include "home_fixture.h"

namespace quillon {
namespace {

using testing::external;
using testing::HomeTest;
using testing::q;

// Adds the two steps that most tests here share: a start from stored state and a press of the
// power button.
class HomeConnectTest : public HomeTest {
 protected:
  // Subscriptions and consent go into storage before start(), so the controller finds them as it
  // comes up. With consent false nothing is stored, and the first connect has to ask through the
  // disclosure dialog.
  void startWith(std::vector<Subscription> list, bool consent = true) {
    storeSubscriptions(list);
    if (consent) storage->values[QStringLiteral("vpn-data-consent")] = QStringLiteral("v1");
    start();
  }
  // Runs toggle under guard, as a user's action: guard marks the controller busy meanwhile and
  // turns a failure into home->message().
  void press() {
    run(home->guard([this] { return home->toggle(); }));
  }
};

TEST_F(HomeConnectTest, ConnectSendsTheSelectedServerWithTheKillSwitch) {
  // Stored settings are text, so the flag is the string "true"; the connect request below carries
  // it as a boolean.
  storage->values[QStringLiteral("kill")] = QStringLiteral("true");
  startWith({external("a", {"a1.example", "a2.example"})});
  run(home->selectServer(0, 1));
  press();
  const auto connects = engine->requestsOf("connect");
  ASSERT_EQ(connects.size(), 1u);
  // Index 1 was selected, so the address must be the second one; a1.example here would mean the
  // selection was ignored.
  EXPECT_EQ(connects[0]["outbound"]["settings"]["vnext"][0]["address"], "a2.example");
  EXPECT_EQ(connects[0]["killSwitch"], true);
  EXPECT_EQ(home->status(), u"connected");
  EXPECT_EQ(home->panelTitle(), q("Подключено"));
  EXPECT_EQ(home->panelSubtitle(), q("a provider"));
  EXPECT_EQ(home->powerLabel(), q("Отключить VLESS"));
  // The connect ran in the serial chain, after the WireGuard tunnel was told to stop.
  ASSERT_FALSE(engine->requestsOf("wireguardDisconnect").empty());
}

TEST_F(HomeConnectTest, ToggleRulesByState) {
  // One button serves both ways. It disconnects in each state where a connection is up, being made
  // or being held, blocked included, and connects from the other two.
  struct Case {
    const char* state;
    bool sendsDisconnect;
    bool sendsConnect;
  };
  const Case cases[] = {
      {"disconnected", false, true}, {"connected", true, false}, {"connecting", true, false},
      {"reconnecting", true, false}, {"blocked", true, false},   {"unavailable", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The first case sends a connect and the second expects none, so requests recorded in one case
    // must not reach the next.
    freshCase();
    // Set before the start, because the controller already polls the status while starting.
    engine->status = {{"state", c.state}, {"reason", ""}};
    startWith({external("a", {"a1.example"})});
    if (QString::fromUtf8(c.state) == u"unavailable") {
      // A status the engine cannot give: the controller's own "unavailable".
      engine->failing[QStringLiteral("status")] = QString();
      // The poll fails after a normal start, which moves the controller to "unavailable". The
      // failure is lifted again before the press, so the press is judged by that state and not by
      // an engine that still fails.
      run(home->pollStatus());
      engine->failing.erase(QStringLiteral("status"));
      ASSERT_EQ(home->status(), u"unavailable");
    }
    press();
    EXPECT_EQ(!engine->requestsOf("disconnect").empty(), c.sendsDisconnect);
    EXPECT_EQ(!engine->requestsOf("connect").empty(), c.sendsConnect);
  }
}

TEST_F(HomeConnectTest, ConnectRefusalsShowTheirTextsAndSendNothing) {
  struct Case {
    const char* name;
    std::vector<Subscription> list;
    const char* text;
  };
  // An account subscription that has a server but whose access has expired, so the refusal can
  // come only from the access state.
  Subscription account = external("quillon", {"q1.example"});
  account.quillon = true;
  account.accessState = QStringLiteral("expired");
  // Its link names no transport security, unlike what a usable server needs, so it passes the
  // subscription checks and is stopped later, when the outbound is built.
  Subscription plain = external("plain", {});
  plain.nodes.push_back(
      Node::parse(QStringLiteral("vless://") + q(testing::kUuid) + QStringLiteral("@p.example:443#p")));
  // A subscription without servers gets the same text as no subscription at all, since neither
  // offers anything to connect to.
  const Case cases[] = {
      {"no subscription", {}, "Сначала добавьте действующую подписку"},
      {"a subscription without servers", {external("empty", {})}, "Сначала добавьте действующую подписку"},
      {"account access ended", {account}, "Доступ Quillon закончился. Можно выбрать другую подписку."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    startWith(c.list);
    press();
    EXPECT_EQ(home->message(), q(c.text));
    EXPECT_TRUE(engine->requestsOf("connect").empty());
    // A refusal must also release guard, or the power button would stay disabled.
    EXPECT_FALSE(home->busy());
  }
  // An unencrypted server is refused by the outbound builder before anything is sent.
  freshCase();
  startWith({plain});
  press();
  // Only the presence of a text is checked here, not its wording; together with the empty request
  // list it shows that the user is told and the engine is not.
  EXPECT_TRUE(home->message().has_value());
  EXPECT_TRUE(engine->requestsOf("connect").empty());
}

TEST_F(HomeConnectTest, ConsentIsAskedOnceAndADeclineConnectsNothing) {
  startWith({external("a", {"a1.example"})}, false);
  // The scripted answer to the next disclosure dialog: false declines it.
  answers[QStringLiteral("disclosure")] = {false};
  press();
  EXPECT_EQ(dialogKinds(), std::vector<QString>{QStringLiteral("disclosure")});
  EXPECT_TRUE(engine->requestsOf("connect").empty());
  // A decline is not stored, so the next press asks again.
  EXPECT_FALSE(storage->values.count(QStringLiteral("vpn-data-consent")));
  EXPECT_FALSE(home->message().has_value()) << "a declined disclosure stops quietly";

  answers[QStringLiteral("disclosure")] = {true};
  press();
  EXPECT_EQ(storage->values[QStringLiteral("vpn-data-consent")], u"v1");
  EXPECT_TRUE(home->dataConsent());
  EXPECT_EQ(engine->requestsOf("connect").size(), 1u);
  run(home->guard([this] { return home->toggle(false); }));
  press();
  // The count of two is the declined dialog plus the accepted one; the last press added none.
  EXPECT_EQ(dialogs.size(), 2u) << "an accepted disclosure is not shown again";
}

TEST_F(HomeConnectTest, GuardDropsASecondActionWhileOneRuns) {
  startWith({external("a", {"a1.example"})}, false);
  // The disclosure stays open: the first action waits on it.
  answers.clear();
  // Null for receiver and method removes every slot from this signal, so nothing answers the
  // dialog automatically. The slot connected below only notes its id, which the test uses to
  // answer later.
  QObject::disconnect(home.get(), &HomeController::dialogRequested, nullptr, nullptr);
  int openDialog = 0;
  QObject::connect(home.get(), &HomeController::dialogRequested,
                   [&](int id, QString, QVariantMap) { openDialog = id; });
  auto first = home->guard([this] { return home->toggle(); });
  // Lets the first action run up to the dialog, where it stays suspended with busy set.
  testing::drain();
  EXPECT_TRUE(home->busy());
  EXPECT_FALSE(home->powerEnabled());
  int ran = 0;
  auto second = home->guard([&ran] {
    ++ran;
    return async::ready();
  });
  // The second call is dropped, not queued: its future is finished at once and its action never
  // runs, neither now nor after the first one ends.
  EXPECT_TRUE(second.isReady());
  EXPECT_EQ(ran, 0);
  // The accepted answer resumes the first action, which then goes on to send the single connect.
  home->answerDialog(openDialog, true);
  run(first);
  EXPECT_FALSE(home->busy());
  EXPECT_EQ(engine->requestsOf("connect").size(), 1u);
}

TEST_F(HomeConnectTest, SwitchingServersWhileConnectedReconnectsInPlace) {
  startWith({external("a", {"a1.example", "a2.example"}), external("b", {"b1.example"})});
  press();
  ASSERT_EQ(home->status(), u"connected");
  // Holding back the status reply keeps the engine's "connected" from replacing the state that the
  // switch itself sets, so the checks below can see "connecting".
  engine->holdStatus = true;
  auto switching = home->guard([this] { return home->selectServer(1, 0); });
  // The first connect came from press(), so a count of two means the request for the new server
  // has gone out.
  ASSERT_TRUE(testing::spinUntil([this] { return engine->requestsOf("connect").size() == 2; }));
  EXPECT_EQ(home->status(), u"connecting") << "the switch shows at once";
  EXPECT_EQ(home->panelTitle(), q("Подключаемся…"));
  EXPECT_TRUE(engine->requestsOf("disconnect").empty()) << "no disconnect between the two servers";
  // Released before run, so that the switch can receive its status and finish.
  engine->releaseStatus();
  run(switching);
  EXPECT_EQ(home->status(), u"connected");
  EXPECT_EQ(engine->requestsOf("connect")[1]["outbound"]["settings"]["vnext"][0]["address"], "b1.example");
  // A snapshot to compare with after the repeated selection. The lower bound leaves open how many
  // measurements a switch makes.
  const size_t measured = latencyRequests.size();
  EXPECT_GE(measured, 1u) << "the chosen server is measured";

  // Selecting the selection again does nothing at all, not even a measurement.
  run(home->guard([this] { return home->selectServer(1, 0); }));
  EXPECT_EQ(engine->requestsOf("connect").size(), 2u);
  EXPECT_EQ(latencyRequests.size(), measured);
}

TEST_F(HomeConnectTest, SelectionRefusals) {
  Subscription account = external("quillon", {"q1.example"});
  account.quillon = true;
  account.accessState = QStringLiteral("expired");
  startWith({external("a", {"a1.example"}), account, external("empty", {})});
  run(home->guard([this] { return home->selectServer(1, 0); }));
  // The refusal comes before the selection changes, so the index checked next still names
  // subscription a.
  EXPECT_EQ(home->message(), q("Сначала обновите доступ Quillon"));
  EXPECT_EQ(home->selectedSubscriptionIndex(), 0);
  // The empty subscription is tried while connected, when a switch would need a server to
  // reconnect to.
  press();
  ASSERT_EQ(home->status(), u"connected");
  run(home->guard([this] { return home->selectServer(2, 0); }));
  EXPECT_EQ(home->message(), q("В подписке нет серверов"));
  EXPECT_EQ(home->selectedSubscriptionIndex(), 0);
}

TEST_F(HomeConnectTest, SelectionIndicesAreClampedOnReadNeverStoredClamped) {
  startWith({external("a", {"a1.example", "a2.example", "a3.example"}), external("b", {"b1.example"})});
  run(home->selectServer(0, 2));
  run(home->selectServer(1, 2));  // b has one server: its selected server is its first
  // The stored index stays 2 although b has only index 0. Each reader has to bring it into range
  // for itself: for one server, 2 becomes 0.
  EXPECT_EQ(home->selectedServerIndex(), 2);
  ASSERT_NE(home->current(), nullptr);
  // The node, the tray and the card rows are checked separately, because any one of them using the
  // raw index 2 would find no server or mark none as selected.
  EXPECT_EQ(home->selectedNodeOf(*home->current())->name(), u"b1.example");
  EXPECT_EQ(home->trayState()[QStringLiteral("vlessProfile")].toString(), u"b1.example");
  const QVariantList cards = home->subscriptionCards();
  const QVariantList rows = cards[1].toMap()[QStringLiteral("servers")].toList();
  ASSERT_EQ(rows.size(), 1);
  EXPECT_TRUE(rows[0].toMap()[QStringLiteral("selected")].toBool());
}

TEST_F(HomeConnectTest, BannerFollowsTheEngineStatus) {
  // One status from the engine and what the screen shows after it; an empty message means no
  // banner and an empty reason means no network reason.
  struct Step {
    Json status;
    std::optional<const char*> message;
    const char* title;
    std::optional<const char*> reason;
  };
  const char* kEnded = "Процесс VPN завершился. Защита отключена. Подключитесь заново.";
  const char* kNoNetwork = "Нет внешнего интернета. Подключимся автоматически, когда сеть появится.";
  // The steps run in order on one controller, and several test how a banner left by the step
  // before is removed, so their order matters. In the second step the error "x" loses to the text
  // for "no_network": a known reason comes before the engine's own error.
  const std::vector<Step> steps = {
      {{{"state", "connecting"}, {"reason", ""}}, std::nullopt, "Подключаемся…", std::nullopt},
      {{{"state", "reconnecting"}, {"reason", "no_network"}, {"recovering", true}, {"error", "x"}},
       kNoNetwork,
       "Ожидаем интернет…",
       "no_network"},
      // The reason went away: the banner it raised goes with it.
      {{{"state", "reconnecting"}, {"reason", ""}}, std::nullopt, "Восстанавливаем VPN…", std::nullopt},
      {{{"state", "blocked"}, {"reason", ""}, {"error", "Сервер недоступен"}},
       "Сервер недоступен",
       "Трафик заблокирован",
       std::nullopt},
      // Connected without an error clears a banner that the status raised.
      {{{"state", "connected"}, {"reason", ""}}, std::nullopt, "Подключено", std::nullopt},
      {{{"state", "disconnected"}, {"errorKind", "runtime"}, {"error", kEnded}}, kEnded, "Не подключено", std::nullopt},
      // A reason counts only while connecting, reconnecting or blocked; connected without
      // an error clears the engine's banner.
      {{{"state", "connected"}, {"reason", "no_network"}}, std::nullopt, "Подключено", std::nullopt},
  };
  startWith({external("a", {"a1.example"})});
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    engine->status = steps[i].status;
    // Polls directly instead of advancing the clock, so exactly one status is applied before the
    // checks.
    run(home->pollStatus());
    EXPECT_EQ(home->message(), steps[i].message ? std::optional<QString>(q(*steps[i].message)) : std::nullopt);
    EXPECT_EQ(home->panelTitle(), q(steps[i].title));
    EXPECT_EQ(home->networkReason(), steps[i].reason ? std::optional<QString>(q(*steps[i].reason)) : std::nullopt);
  }
  // A banner the user's action raised is not cleared by a plain "connected".
  run(home->guard([] { return async::failure<void>(FormatError(QStringLiteral("Своя ошибка"))); }));
  // The engine still reports the last step's "connected" without an error, which cleared a banner
  // above. This one stays, so the controller has to keep track of whether a banner came from the
  // status or from an action.
  run(home->pollStatus());
  EXPECT_EQ(home->message(), q("Своя ошибка"));
}

TEST_F(HomeConnectTest, TroubleButtonAndFooter) {
  startWith({external("a", {"a1.example"})});
  // An empty label while nothing is wrong; the error polled below is what gives it a text.
  EXPECT_EQ(home->troubleLabel(), QString());
  EXPECT_EQ(home->footer(), q("Kill switch выключен"));
  engine->status = {{"state", "disconnected"}, {"error", "Сервер недоступен"}, {"errorKind", "runtime"}};
  run(home->pollStatus());
  EXPECT_EQ(home->troubleLabel(), q("Получить доступ по email"));
  // Accepted because the engine is disconnected; with a connection wanted the same call returns
  // false.
  ASSERT_TRUE(home->changeKillSwitch(true));
  EXPECT_EQ(home->footer(), q("Kill switch включён · API Quillon доступен напрямую"));
}

TEST_F(HomeConnectTest, FailureAlertOncePerSubscriptionUntilItConnects) {
  // Each case pairs a status with whether it counts as the subscription's fault. Recovery in
  // progress, reconnecting and a runtime failure of the engine do not, even with an error present.
  struct Case {
    const char* name;
    Json status;
    bool alerts;
  };
  const Case cases[] = {
      {"an error while disconnected", {{"state", "disconnected"}, {"error", "Сервер недоступен"}}, true},
      {"an error while blocked", {{"state", "blocked"}, {"error", "Сервер недоступен"}}, true},
      {"recovering", {{"state", "blocked"}, {"error", "e"}, {"recovering", true}}, false},
      {"the engine's runtime failure", {{"state", "disconnected"}, {"error", "e"}, {"errorKind", "runtime"}}, false},
      {"reconnecting", {{"state", "reconnecting"}, {"error", "e"}}, false},
      {"no error", {{"state", "disconnected"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    startWith({external("a", {"a1.example"})});
    engine->status = c.status;
    // The status timer polls again as the clock moves, so the same error is seen repeatedly. An
    // alert for each poll would make the count below more than 1.
    for (int i = 0; i < 3; ++i) scheduler->advance(std::chrono::seconds(2));
    testing::drain();
    const auto kinds = dialogKinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), QStringLiteral("subscriptionFailure")), c.alerts ? 1 : 0);
  }
  // The alert's texts for a signed-out user, and a second alert after a successful connect.
  freshCase();
  // The error is in place before the start, so the first poll already sees it. That poll raises no
  // dialog; the alert has to wait for a later one.
  engine->status = {{"state", "disconnected"}, {"error", "Сервер недоступен"}};
  startWith({external("a", {"a1.example"})});
  EXPECT_TRUE(dialogs.empty()) << "the poll of the start-up comes before ready";
  scheduler->advance(std::chrono::seconds(2));
  testing::drain();
  ASSERT_EQ(dialogKinds(), std::vector<QString>{QStringLiteral("subscriptionFailure")});
  EXPECT_EQ(dialogs[0].second[QStringLiteral("title")].toString(), q("Подписка не работает"));
  EXPECT_EQ(dialogs[0].second[QStringLiteral("accept")].toString(), q("Войти по email"));
  engine->status = {{"state", "connected"}};
  run(home->pollStatus());
  // The controller remembers which subscriptions it has alerted for, and a successful connection
  // empties that memory. Without this the next error would stay silent and the dialog count would
  // remain 1.
  EXPECT_TRUE(home->failureAlerted().empty());
  engine->status = {{"state", "disconnected"}, {"error", "Сервер недоступен"}};
  run(home->pollStatus());
  EXPECT_EQ(dialogs.size(), 2u);
}

TEST_F(HomeConnectTest, FailedConnectOfAnExternalSubscriptionAlertsAndShowsTheError) {
  startWith({external("a", {"a1.example"})});
  // Makes the connect request itself fail, while the engine's status reports no error.
  engine->failing[QStringLiteral("connect")] = QString();
  press();
  // The alert follows from the failed request, without a status poll that carries an error. The
  // banner is shown as well, and the dialog does not keep the action busy.
  EXPECT_EQ(dialogKinds(), std::vector<QString>{QStringLiteral("subscriptionFailure")});
  EXPECT_EQ(home->message(), q("Не удалось подключиться к серверу. Выберите другой сервер или обновите подписку."));
  EXPECT_FALSE(home->busy());
}

TEST_F(HomeConnectTest, KillSwitchCannotChangeWhileAConnectionIsWanted) {
  const char* states[] = {"connected", "connecting", "reconnecting", "blocked"};
  startWith({external("a", {"a1.example"})});
  for (const char* state : states) {
    SCOPED_TRACE(state);
    engine->status = {{"state", state}};
    // The controller decides by the last status it polled, so each new state has to be fetched
    // before the switch is tried.
    run(home->pollStatus());
    // Removes the refusal text of the previous round; otherwise the message check could pass on an
    // old banner.
    home->dismissMessage();
    EXPECT_FALSE(home->changeKillSwitch(true));
    EXPECT_FALSE(home->killSwitch());
    EXPECT_EQ(home->message(), q("Отключитесь перед изменением защиты"));
    // A refused change must leave storage untouched too, or it would take effect at the next
    // start.
    EXPECT_FALSE(storage->values.count(QStringLiteral("kill")));
  }
  engine->status = {{"state", "disconnected"}};
  run(home->pollStatus());
  EXPECT_TRUE(home->changeKillSwitch(true));
  // The call returns before its write to storage is done; draining the event loop lets the write
  // finish.
  testing::drain();
  EXPECT_EQ(storage->values[QStringLiteral("kill")], u"true");
  EXPECT_TRUE(home->changeKillSwitch(false));
  testing::drain();
  // Switching off stores the text "false" and does not remove the key.
  EXPECT_EQ(storage->values[QStringLiteral("kill")], u"false");
}

TEST_F(HomeConnectTest, AnEngineThatDiesWhileConnectedShowsItsText) {
  startWith({external("a", {"a1.example"})});
  press();
  ASSERT_EQ(home->status(), u"connected");
  // Ends the engine under a live connection. Draining lets the client notice the end, and the poll
  // after it gets the client's synthetic status, whose error kind "runtime" sets the banner
  // without raising the alert.
  engine->crash();
  testing::drain();
  run(home->pollStatus());
  EXPECT_EQ(home->status(), u"disconnected");
  EXPECT_EQ(home->message(), q("Процесс VPN завершился. Защита отключена. Подключитесь заново."));
  EXPECT_EQ(home->panelTitle(), q("Не подключено"));
  EXPECT_TRUE(dialogKinds().empty()) << "the engine's own end raises no subscription alert";
}

}  // namespace
}  // namespace quillon
