// Adding, removing and refreshing subscriptions, and what their cards show.

#include "app/services/subscription_address.h"
#include "home_fixture.h"

namespace quillon {
namespace {

using testing::external;
using testing::HomeTest;
using testing::link;
using testing::q;

// The cards are rebuilt from the controller on each call to card(), and the result is a copy. Call
// it again after an operation, since a map kept from earlier does not change; i must be a valid
// subscription index.
class HomeListTest : public HomeTest {
 protected:
  QVariantMap card(int i) const { return home->subscriptionCards()[i].toMap(); }
};

TEST_F(HomeListTest, PastedTextBecomesASelectedSubscription) {
  start();
  // The outer spaces and the trailing newline must not produce extra nodes: two links on two lines
  // give one subscription with two servers, named from the link fragments.
  answers[QStringLiteral("import")] = {QStringLiteral("  ") + link("p1.example", "First") + QStringLiteral("\n") +
                                       link("p2.example", "Second") + QStringLiteral("\n")};
  run(home->addDialog());
  ASSERT_EQ(home->subscriptions().size(), 1u);
  const Subscription& s = *home->subscriptions()[0];
  EXPECT_EQ(s.name, q("Личная подписка"));
  EXPECT_EQ(s.id.size(), 43);
  EXPECT_FALSE(s.url.has_value());
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(s.nodes[1].name(), u"Second");
  EXPECT_EQ(home->selectedSubscriptionIndex(), 0);
  EXPECT_EQ(Json::parse(storage->values[QStringLiteral("subscriptions")].toStdString()).size(), 1u);
  // The count selects the Russian plural form: "2 сервера" here, "1 сервер" and "0 серверов" in
  // the card test below.
  EXPECT_EQ(card(0)[QStringLiteral("statusLine")].toString(), q("2 сервера · Провайдер не передал статистику"));

  // The same text again is another local subscription (there is no address to compare).
  answers[QStringLiteral("import")] = {link("p1.example", "First")};
  run(home->addDialog());
  EXPECT_EQ(home->subscriptions().size(), 2u);
  EXPECT_EQ(home->selectedSubscriptionIndex(), 1);
}

// Cancelled and blank input end silently, whereas unusable text and a failed download each leave a
// message. In all four cases the list stays empty, busy() is cleared and no subscriptions key is
// written. The address fails because served has no entry for it.
TEST_F(HomeListTest, ImportOutcomes) {
  struct Case {
    const char* name;
    QVariant answer;
    size_t count;
    std::optional<const char*> message;
  };
  const Case cases[] = {
      {"cancelled", QVariant(), 0, std::nullopt},
      {"blank", QStringLiteral("  \n "), 0, std::nullopt},
      {"no subscription at all", QStringLiteral("hello there"), 0,
       "Нужна JSON-подписка Xray, VLESS-ссылка или Base64-подписка"},
      {"an address that does not answer", QStringLiteral("https://down.example/sub"), 0, "Сервер подписки недоступен"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    start();
    answers[QStringLiteral("import")] = {c.answer};
    run(home->addDialog());
    EXPECT_EQ(home->subscriptions().size(), c.count);
    EXPECT_EQ(home->message(), c.message ? std::optional<QString>(q(*c.message)) : std::nullopt);
    EXPECT_FALSE(home->busy());
    EXPECT_FALSE(storage->values.count(QStringLiteral("subscriptions"))) << "nothing stored on a failed import";
  }
}

TEST_F(HomeListTest, AnAddressAlreadyListedIsSelectedNotAddedAgain) {
  const QString url = QStringLiteral("https://provider.example/sub");
  served[url] = external("remote", {"r1.example", "r2.example"}, url);
  storeSubscriptions({external("a", {"a1.example"})});
  start();
  run(home->guard([&] { return home->add(url); }));
  ASSERT_EQ(home->subscriptions().size(), 2u);
  EXPECT_EQ(home->selectedSubscriptionIndex(), 1);
  // Moves the selection away first, so that the second add has something to change back.
  run(home->selectServer(0, 0));
  // The leading space checks that the address is trimmed before it is compared. The single entry
  // in downloads then shows that the comparison comes before any fetch.
  run(home->guard([&] { return home->add(QStringLiteral(" ") + url); }));
  EXPECT_EQ(home->subscriptions().size(), 2u);
  EXPECT_EQ(home->selectedSubscriptionIndex(), 1);
  EXPECT_EQ(home->notice(), q("Подписка уже добавлена"));
  EXPECT_EQ(downloads.size(), 1u);
}

TEST_F(HomeListTest, AddingWhileConnectedNeverSwitchesTheTunnel) {
  storeSubscriptions({external("a", {"a1.example"})});
  // Consent is stored in advance because no dialog answers are queued in this test.
  storage->values[QStringLiteral("vpn-data-consent")] = QStringLiteral("v1");
  start();
  run(home->guard([this] { return home->toggle(); }));
  ASSERT_EQ(home->status(), u"connected");
  run(home->guard([this] { return home->add(link("n.example", "New")); }));
  EXPECT_EQ(home->subscriptions().size(), 2u);
  // Without a connection an import selects the new subscription, as the paste test shows. Here the
  // index stays at 0, and the single connect request shows that the tunnel was left alone.
  EXPECT_EQ(home->selectedSubscriptionIndex(), 0);
  EXPECT_EQ(engine->requestsOf("connect").size(), 1u);
}

TEST_F(HomeListTest, RefreshKeepsAVanishedConnectedServerSelected) {
  const QString url = QStringLiteral("https://provider.example/sub");
  storeSubscriptions({external("remote", {"r1.example", "r2.example"}, url)});
  storage->values[QStringLiteral("vpn-data-consent")] = QStringLiteral("v1");
  start();
  run(home->selectServer(0, 1));
  run(home->guard([this] { return home->toggle(); }));
  ASSERT_EQ(home->status(), u"connected");
  // The new list drops r2.example, the connected server at index 1, and brings in r3.example. The
  // controller appends the missing server to the downloaded ones, giving r1, r3, r2, so the
  // selection has to move from index 1 to 2 to stay on the same server.
  served[url] = external("remote", {"r1.example", "r3.example"}, url);
  run(home->refreshLinkedSubscription(home->subscriptions()[0], true));
  const Subscription& s = *home->subscriptions()[0];
  ASSERT_EQ(s.nodes.size(), 3u);
  EXPECT_EQ(s.nodes[2].name(), u"r2.example");
  EXPECT_EQ(home->selectedServerIndex(), 2);
  EXPECT_EQ(home->notice(),
            q("Выбранный сервер отсутствует в обновлённой подписке. Выберите сервер для следующего подключения."));

  // A failed manual refresh keeps the servers and says so.
  served.erase(url);
  // With the address gone from served the download fails with 503. The three servers must survive,
  // including the one that was kept only because it is connected.
  run(home->refreshLinkedSubscription(home->subscriptions()[0], true));
  EXPECT_EQ(home->message(), q("Не удалось обновить remote provider. Сохранённые серверы доступны."));
  EXPECT_EQ(home->subscriptions()[0]->nodes.size(), 3u);
}

TEST_F(HomeListTest, RemovalSelectsTheFirstAndIsRefusedWhileConnected) {
  storeSubscriptions({external("a", {"a1.example"}), external("b", {"b1.example"})});
  storage->values[QStringLiteral("vpn-data-consent")] = QStringLiteral("v1");
  start();
  run(home->selectServer(1, 0));
  run(home->guard([this] { return home->toggle(); }));
  EXPECT_FALSE(card(1)[QStringLiteral("closeEnabled")].toBool());
  // Called although the card reports closing as disabled, to check that the controller itself
  // refuses and does not rely on the button. closeCard() gives no future to wait for, hence the
  // drain.
  home->closeCard(1);
  testing::drain();
  EXPECT_EQ(home->subscriptions().size(), 2u);
  run(home->guard([this] { return home->toggle(); }));
  EXPECT_TRUE(card(1)[QStringLiteral("closeEnabled")].toBool());
  home->closeCard(1);
  // Waits for busy() to clear as well as for the list to shrink, so that storage is read after the
  // operation has ended. The removed card was the selected one, so the selection falls back to
  // index 0.
  ASSERT_TRUE(testing::spinUntil([this] { return home->subscriptions().size() == 1 && !home->busy(); }));
  EXPECT_EQ(home->selectedSubscriptionIndex(), 0);
  EXPECT_EQ(Json::parse(storage->values[QStringLiteral("subscriptions")].toStdString()).size(), 1u);
}

TEST_F(HomeListTest, CardFiguresAndFreshness) {
  Subscription s = external("a", {"a1.example"});
  s.usage.upload = 1024;
  // Usage is upload plus download: 1024 + 1024 * 1023 = 1,048,576 bytes, shown as "1.0 МБ".
  // Against the total of 4 * 1,048,576 that makes a progress of 0.25.
  s.usage.download = 1024 * 1023;
  s.usage.total = 4 * 1024 * 1024;
  s.usage.updated = scheduler->now();
  Subscription stale = external("b", {});
  // 25 hours in microseconds is 90,000,000,000, too large for a 32-bit int, so the LL suffix is
  // needed. Data of this age counts as stale, while data updated at the current fake time does
  // not.
  stale.usage.updated = DateTime{scheduler->now().micros - 25LL * 3600 * 1'000'000};
  // Using 200 of 100 would give a progress of 2.0; the card has to cap it at 1.0 and add the note
  // that access has ended.
  stale.usage.total = 100;
  stale.usage.download = 200;
  storeSubscriptions({s, stale});
  start();
  const QVariantMap a = card(0);
  const QVariantList figures = a[QStringLiteral("figures")].toList();
  ASSERT_EQ(figures.size(), 3);
  EXPECT_EQ(figures[0].toMap()[QStringLiteral("label")].toString(), q("Использовано"));
  EXPECT_EQ(figures[0].toMap()[QStringLiteral("value")].toString(), q("1.0 МБ"));
  EXPECT_EQ(figures[1].toMap()[QStringLiteral("value")].toString(), q("4.0 МБ"));
  EXPECT_EQ(figures[2].toMap()[QStringLiteral("value")].toString(), q("Не указано"));
  EXPECT_DOUBLE_EQ(a[QStringLiteral("progress")].toDouble(), 0.25);
  EXPECT_TRUE(a[QStringLiteral("statusLine")].toString().startsWith(q("1 сервер · Обновлено ")));
  EXPECT_TRUE(a[QStringLiteral("expanded")].toBool());
  EXPECT_EQ(a[QStringLiteral("servers")].toList().size(), 1);

  const QVariantMap b = card(1);
  EXPECT_EQ(b[QStringLiteral("statusLine")].toString(), q("0 серверов · Данные устарели — обновите подписку"));
  EXPECT_TRUE(b[QStringLiteral("stale")].toBool());
  EXPECT_DOUBLE_EQ(b[QStringLiteral("progress")].toDouble(), 1.0);
  EXPECT_EQ(b[QStringLiteral("endedNote")].toString(),
            q("По последним данным доступ закончился. Обновите данные для проверки."));
  EXPECT_FALSE(b[QStringLiteral("expanded")].toBool()) << "only the selected subscription's list is open at first";
  // Expansion is kept per card: opening card 1 does not close card 0, which needs its own toggle.
  // Both cards end up in the opposite of their initial state.
  home->toggleExpanded(1);
  home->toggleExpanded(0);
  EXPECT_TRUE(card(1)[QStringLiteral("expanded")].toBool());
  EXPECT_FALSE(card(0)[QStringLiteral("expanded")].toBool());
}

TEST_F(HomeListTest, LatencyLabels) {
  storeSubscriptions({external("a", {"a1.example", "near.example", "blocked.example"})});
  start();
  // Reads the card anew on each call, so the same lambda serves before and after the measurement.
  auto row = [this](int i) { return card(0)[QStringLiteral("servers")].toList()[i].toMap(); };
  EXPECT_EQ(row(0)[QStringLiteral("latency")].toString(), QString()) << "nothing before a measurement";
  // The future is held instead of being passed straight to run(), so that the measuring flag can
  // be checked while the work is still pending.
  auto measuring = home->measureSubscription(home->subscriptions()[0]);
  EXPECT_TRUE(card(0)[QStringLiteral("measuring")].toBool());
  run(measuring);
  EXPECT_FALSE(card(0)[QStringLiteral("measuring")].toBool());
  const char* kMeasured =
      "Время TCP-подключения к серверу напрямую, вне VPN. Не подтверждает авторизацию VPN или скорость интернета. "
      "Если прямой доступ заблокирован, замер недоступен.";
  // The rows follow the host order and the scripted replies: 7 ms is shown as is, 0 ms becomes "<1
  // мс", and a blocked host gets a dash with a tooltip of its own.
  const struct {
    const char* latency;
    const char* tooltip;
  } expected[] = {
      {"7 мс", kMeasured},
      {"<1 мс", kMeasured},
      {"—", "Прямой замер недоступен. Это не означает, что сервер не работает через VPN."},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(row(i)[QStringLiteral("latency")].toString(), q(expected[i].latency));
    EXPECT_EQ(row(i)[QStringLiteral("latencyTooltip")].toString(), q(expected[i].tooltip));
  }
  EXPECT_EQ(latencyRequests.size(), 3u);
}

TEST_F(HomeListTest, AConnectLinkArrivingTwiceIsImportedOnce) {
  const QString connectLink = QStringLiteral("quillon://connect/") + q(testing::kUuid);
  const std::optional<QString> url = subscriptionFromConnectLink(connectLink);
  ASSERT_TRUE(url.has_value());
  // The link does not contain the download address as such. The test derives it with
  // subscriptionFromConnectLink() and serves the reply under that key, so the controller must
  // arrive at the same address.
  served[*url] = external("service", {"s1.example"}, *url);
  start();
  // This address must be ignored; if it were fetched, it would appear in downloads below.
  home->receiveConnectLink(QStringLiteral("https://provider.example/not-a-connect-link"));
  home->receiveConnectLink(connectLink);
  // Sent without draining in between, so the repeat arrives before the test has waited for the
  // first import to finish.
  home->receiveConnectLink(connectLink);
  ASSERT_TRUE(testing::spinUntil([this] { return home->subscriptions().size() == 1; }));
  // Gives a second import the chance to run before the downloads are compared; stopping at the
  // first subscription could miss it.
  testing::drain();
  EXPECT_EQ(downloads, std::vector<QString>{*url});
  EXPECT_EQ(home->notice(), q("Подписка Quillon добавлена. Выберите сервер для подключения."));
}

}  // namespace
}  // namespace quillon
