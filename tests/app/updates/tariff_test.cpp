/*
 * Tests the tariff store from the server's JSON to the page a user pays from: payment addresses,
 * the reading of plans, the card texts, TariffPage itself and the lines about the current plan.
 * Most tests start from a well-formed plan and change what they are about. The page tests inject
 * their own load and open callbacks, pump the event loop until the work settles, and move time by
 * a fake clock.
 */
#include <gtest/gtest.h>

#include <QUrl>
#include <string>
#include <vector>

#include "app/errors/errors.h"
#include "app/store/tariff_page.h"
#include "app/store/tariff_plan.h"
#include "app/store/tariff_timing.h"
#include "app/access_presentation.h"
#include "app/model/labels.h"
#include "fake_scheduler.h"
#include "quillon/build_settings.h"
#include "wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

const std::string kHost = settings::kServiceHost;

// Gives a plan that may be bought, with 500 GB and no WireGuard devices or mobile networks. There
// is no period field, so only days tells the plan's length unless a test adds one.
Json planJson(const std::string& code, double price, int days, const std::string& url) {
  return Json{{"code", code},
              {"price_rub", price},
              {"days", days},
              {"vless_traffic_gb", 500},
              {"wireguard_devices", 0},
              {"mobile_networks", Json::array()},
              {"wireguard_locations", Json::array()},
              {"purchase_allowed", true},
              {"payment_url", url}};
}

std::string payUrl(const std::string& code) { return "https://" + kHost + "/?pay=" + code; }

TEST(TariffPaymentUri, OnlyTheServicesOwnPageForThisPlan) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // Host, scheme and path must match exactly, and no user or port may appear: even :443 is
  // refused, though it is the default for https. Other query parameters are allowed beside pay,
  // whose value is compared with the plan's code case by case, so vip500 does not match VIP500.
  const Case cases[] = {
      {payUrl("VIP500"), true},
      {"https://" + kHost + "/?from=app&pay=VIP500", true},
      {"https://evil.test/?pay=VIP500", false},
      {"https://" + kHost + ".evil.test/?pay=VIP500", false},
      {"http://" + kHost + "/?pay=VIP500", false},
      {"https://" + kHost + ":443/?pay=VIP500", false},
      {"https://" + kHost + ":8443/?pay=VIP500", false},
      {"https://user@" + kHost + "/?pay=VIP500", false},
      {"https://user:pw@" + kHost + "/?pay=VIP500", false},
      {"https://" + kHost + "/pay?pay=VIP500", false},
      {"https://" + kHost + "/?pay=VIP1000", false},
      {"https://" + kHost + "/?pay=vip500", false},
      {"https://" + kHost + "/", false},
      {"https://" + kHost + "/?pay=VIP500%", false},
      {"javascript:alert(1)//?pay=VIP500", false},
      {"", false},
      {"https://" + kHost + "\\@evil.test/?pay=VIP500", false},
  };
  for (const Case& c : cases) {
    // Adds the address to the output of either expectation below, which would otherwise not tell
    // which row failed.
    SCOPED_TRACE(c.url);
    const std::optional<QUrl> uri = tariffPaymentUri(planJson("VIP500", 500, 30, c.url));
    EXPECT_EQ(uri.has_value(), c.accepted);
    if (uri) EXPECT_EQ(uri->host(), QString::fromStdString(kHost));
  }
}

TEST(TariffPlans, UnsoundPlansAreLeftOut) {
  // One good plan among entries with a negative price, no days, too many days, a code of 1,048,576
  // characters, an empty code, wrong types, a bare string and half a day. A bad entry costs only
  // itself and not the list.
  Json tariffs = Json::array();
  tariffs.push_back(planJson("VIP500", 500, 30, payUrl("VIP500")));
  tariffs.push_back(planJson("NEG", -1, 30, payUrl("NEG")));
  tariffs.push_back(planJson("ZERO", 0, 0, payUrl("ZERO")));
  tariffs.push_back(planJson("LONG", 10, 99999, payUrl("LONG")));
  tariffs.push_back(planJson(std::string(1 << 20, 'x'), 10, 30, payUrl("x")));
  tariffs.push_back(planJson("", 10, 30, payUrl("")));
  tariffs.push_back(Json{{"code", 5}, {"price_rub", "500"}});
  tariffs.push_back("VIP");
  Json halfDay = planJson("HALF", 10, 30, payUrl("HALF"));
  halfDay["days"] = 0.5;
  tariffs.push_back(halfDay);
  const std::vector<TariffPlan> plans = readTariffPlans(Json{{"tariffs", tariffs}});
  // An assertion, since plans[0] is read next and must exist.
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].code, QStringLiteral("VIP500"));
  // Not an object, or no list: no plans.
  EXPECT_TRUE(readTariffPlans(Json::array()).empty());
  EXPECT_TRUE(readTariffPlans(Json{{"tariffs", "none"}}).empty());
}

TEST(TariffPlans, AHugeListIsCut) {
  Json tariffs = Json::array();
  // None of these codes equals P, so no address fits its plan, yet the list still fills to the
  // limit: an unsuitable address does not remove a plan. The 10,000 entries must stay at or above
  // kMaxTariffPlans for the test to hold.
  for (int i = 0; i < 10'000; ++i) tariffs.push_back(planJson("P" + std::to_string(i), 100, 30, payUrl("P")));
  const std::vector<TariffPlan> plans = readTariffPlans(Json{{"tariffs", tariffs}});
  EXPECT_EQ(plans.size(), kMaxTariffPlans);
}

TEST(TariffCard, TextsOfEachKindOfPlan) {
  Json vip = planJson("VIP1000", 990, 30, payUrl("VIP1000"));
  vip["vless_traffic_gb"] = 1000;
  vip["wireguard_devices"] = 5;
  vip["mobile_networks"] = Json::array({"МТС", "Билайн"});
  // Covers each way a location is shown: US and Latvia are translated, Germany keeps its given
  // name, and Moon, having no colon, is shown as it stands.
  vip["wireguard_locations"] = Json::array({"US:New York", "Latvia:Riga", "Germany:Berlin", "Moon"});
  const TariffCardTexts v = tariffCardTexts(*readTariffPlan(vip));
  EXPECT_EQ(v.heading, QStringLiteral("VIP1000 · 990 ₽ / месяц"));
  EXPECT_EQ(v.vless, QStringLiteral("VLESS: 1000 ГБ в каждом месячном цикле, безлимит устройств."));
  EXPECT_EQ(v.networks, QStringLiteral("VLESS: Wi-Fi и мобильные сети МТС, Билайн."));
  EXPECT_EQ(v.wireGuard, QStringLiteral("WireGuard: безлимитный трафик, 5 конфигов / устройств."));
  EXPECT_EQ(v.locations, QStringLiteral("США: New York · Латвия: Riga · Germany: Berlin · Moon"));
  EXPECT_TRUE(v.accent);
  EXPECT_EQ(v.paymentNote, QString());

  // One day is worded as 24 hours, zero WireGuard devices leave that text empty, and without
  // mobile networks only Wi-Fi is named. The foreign payment address does not stop the plan from
  // being read; it shows up as the payment note.
  Json day = planJson("DAY", 49, 1, "https://evil.test/?pay=DAY");
  day["vless_traffic_gb"] = 20;
  const TariffCardTexts d = tariffCardTexts(*readTariffPlan(day));
  EXPECT_EQ(d.heading, QStringLiteral("DAY · 49 ₽ / 24 часа"));
  EXPECT_EQ(d.vless, QStringLiteral("VLESS: 20 ГБ на 24 часа, безлимит устройств."));
  EXPECT_EQ(d.networks, QStringLiteral("VLESS: Wi-Fi."));
  EXPECT_EQ(d.wireGuard, QString());
  EXPECT_FALSE(d.accent);
  EXPECT_EQ(d.paymentNote, QStringLiteral("Не удалось получить ссылку на оплату. Обновите страницу."));

  Json year = planJson("VIP500", 4990, 365, payUrl("VIP500"));
  year["purchase_allowed"] = false;
  const TariffCardTexts y = tariffCardTexts(*readTariffPlan(year));
  EXPECT_EQ(y.heading, QStringLiteral("VIP500 · 4990 ₽ / год"));
  // Not allowed wins over a sound address.
  EXPECT_EQ(y.paymentNote, QStringLiteral("Оплата для этого аккаунта сейчас недоступна. Обновите данные аккаунта."));
  // Sets the period field as well, with 360 days in place of the 365 used above.
  Json period = planJson("Y", 100, 360, payUrl("Y"));
  period["period"] = "year";
  EXPECT_TRUE(readTariffPlan(period)->yearly());
}

// Holds a page whose two callbacks read the members at the time of the call, so a test can change
// answer, failLoad or failOpen between steps.
class TariffPageTest : public ::testing::Test {
 protected:
  // Waits only for the load to end, which a failed load does too; tests check loaded() or failed()
  // themselves. A failed assertion here leaves this helper, not the calling test.
  void showAndLoad() {
    page.show(true);
    ASSERT_TRUE(testing::spinUntil([&] { return !page.loading(); }));
  }

  // Shared with the page and advanced by hand, so timeouts pass without real waiting.
  std::shared_ptr<testing::FakeScheduler> clock = std::make_shared<testing::FakeScheduler>();
  // Two monthly plans and one of 365 days. BAD is a valid plan whose address is refused, so it
  // gets a card that cannot be paid.
  Json answer{{"tariffs",
               Json::array({planJson("VIP500", 500, 30, payUrl("VIP500")), planJson("VIP500Y", 4990, 365, payUrl("VIP500Y")),
                            planJson("BAD", 100, 30, "https://evil.test/?pay=BAD")})}};
  bool failLoad = false;
  bool failOpen = false;
  int loads = 0;
  std::vector<QUrl> opened;
  // Last: it uses the members above.
  TariffPage page{[this] {
                    // Counted before the failure is decided, so failed loads are included.
                    ++loads;
                    if (failLoad) return async::failure<Json>(FormatError(QStringLiteral("offline")));
                    return async::ready(answer);
                  },
                  [this](QUrl url) {
                    // Recorded even when opening then fails; an empty list therefore proves that
                    // the page never tried.
                    opened.push_back(url);
                    if (failOpen) return async::failure<void>(FormatError(QStringLiteral("refused")));
                    return async::ready();
                  },
                  clock};
};

TEST_F(TariffPageTest, LoadsOnceAndShowsThePlansOfThePeriod) {
  showAndLoad();
  EXPECT_TRUE(page.loaded());
  // The page starts with the monthly period, so VIP500 and BAD are shown and VIP500Y appears only
  // after setYearly(true).
  ASSERT_EQ(page.cards().size(), 2);
  EXPECT_EQ(page.cards()[0].toMap()[QStringLiteral("code")], QStringLiteral("VIP500"));
  EXPECT_EQ(page.cards()[1].toMap()[QStringLiteral("canPay")], false);
  page.setYearly(true);
  ASSERT_EQ(page.cards().size(), 1);
  EXPECT_EQ(page.cards()[0].toMap()[QStringLiteral("code")], QStringLiteral("VIP500Y"));
  page.close();
  page.show(true);
  // Closing keeps the loaded plans, so showing the page again does not fetch them a second time.
  EXPECT_EQ(loads, 1);
}

TEST_F(TariffPageTest, AFailedLoadOffersARetry) {
  failLoad = true;
  showAndLoad();
  EXPECT_TRUE(page.failed());
  EXPECT_FALSE(page.loaded());
  failLoad = false;
  page.retry();
  ASSERT_TRUE(testing::spinUntil([&] { return page.loaded(); }));
  EXPECT_FALSE(page.failed());
  // The failed load and the retry make two.
  EXPECT_EQ(loads, 2);
}

TEST_F(TariffPageTest, WithoutLeaveToLoadNothingIsFetched) {
  page.show(false);
  // There is no event to wait for when nothing should happen, so posted work gets its chance to
  // run before the count is checked.
  testing::drain();
  EXPECT_FALSE(page.mayLoad());
  EXPECT_EQ(loads, 0);
}

TEST_F(TariffPageTest, PaysOnlyThroughACheckedAddress) {
  showAndLoad();
  // BAD is in the list but has a refused address, and NONE is not in the list; neither may reach
  // the open callback.
  page.pay(QStringLiteral("BAD"));
  page.pay(QStringLiteral("NONE"));
  testing::drain();
  EXPECT_TRUE(opened.empty());
  // Returns a future, so the test can wait for this very payment to finish.
  const auto paid = page.payNow(QStringLiteral("VIP500"));
  ASSERT_TRUE(testing::settle(paid));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toString(), QString::fromStdString(payUrl("VIP500")));
}

TEST_F(TariffPageTest, AFailedOpenShowsOnTheCardForFourSeconds) {
  failOpen = true;
  showAndLoad();
  const auto paid = page.payNow(QStringLiteral("VIP500"));
  ASSERT_TRUE(testing::settle(paid));
  // A failed open must also end the opening state, which otherwise blocks further payments.
  EXPECT_FALSE(page.opening());
  EXPECT_EQ(page.cards()[0].toMap()[QStringLiteral("message")], QStringLiteral("Не удалось открыть сайт. Повторите попытку."));
  // The two steps straddle the limit: at 3900 ms the message is still there, at 4100 ms it is
  // gone.
  clock->advance(3900ms);
  EXPECT_FALSE(page.cards()[0].toMap()[QStringLiteral("message")].toString().isEmpty());
  clock->advance(200ms);
  EXPECT_EQ(page.cards()[0].toMap()[QStringLiteral("message")], QString());
}

TEST_F(TariffPageTest, OnePaymentPageAtATime) {
  showAndLoad();
  // Stays unresolved until the test decides, which holds the page in its opening state. Declared
  // before slow, whose callback captures it by reference.
  async::Promise<void> held;
  TariffPage slow([this] { return async::ready(answer); },
                  [&](QUrl url) {
                    opened.push_back(url);
                    return held.future();
                  },
                  clock);
  slow.show(true);
  ASSERT_TRUE(testing::spinUntil([&] { return slow.loaded(); }));
  slow.pay(QStringLiteral("VIP500"));
  EXPECT_TRUE(slow.opening());
  // The period cannot change and a second payment is dropped while the first is opened.
  slow.setYearly(true);
  EXPECT_FALSE(slow.yearly());
  slow.pay(QStringLiteral("VIP500"));
  EXPECT_EQ(opened.size(), 1u);
  held.resolve();
  // The page may learn of the resolved promise only through the event loop, so the loop is run
  // until it does.
  ASSERT_TRUE(testing::spinUntil([&] { return !slow.opening(); }));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(TariffTiming, WhatIsKnownOfThePlan) {
  // With nothing known there are no lines at all, not even the note on saved data that the second
  // argument asks for.
  EXPECT_TRUE(tariffTiming(Usage{}, true).isEmpty());
  Usage only;
  only.download = 1'073'741'824;
  // A missing upload counts as zero, so the download alone makes up the amount used.
  EXPECT_EQ(tariffTiming(only, false), QStringList{QStringLiteral("Использовано VLESS ") + bytesLabel(1'073'741'824)});
  Usage full;
  full.upload = 1;
  full.download = 2;
  full.total = 0;  // no limit: not shown
  full.expires = DateTime{1'772'712'000'000'000};
  full.resets = DateTime{1'772'798'400'000'000};
  // The lines have a fixed order: expiry, reset, use, and last the note on saved data. Use is
  // upload plus download, here 1 + 2 = 3.
  const QStringList parts = tariffTiming(full, true);
  ASSERT_EQ(parts.size(), 4);
  EXPECT_EQ(parts[0], QStringLiteral("Тариф до ") + dateTimeLabel(*full.expires));
  EXPECT_EQ(parts[1], QStringLiteral("Сброс VLESS ") + dateTimeLabel(*full.resets));
  EXPECT_EQ(parts[2], QStringLiteral("Использовано VLESS ") + bytesLabel(3));
  EXPECT_EQ(parts[3], QStringLiteral("Сохранённые данные"));
  full.total = 10;
  // With a total above zero the limit line follows the use. The saved flag is now false, so index
  // 3 holds the limit where the note stood before.
  EXPECT_EQ(tariffTiming(full, false)[3], QStringLiteral("Лимит VLESS ") + bytesLabel(10));
}

}  // namespace
}  // namespace quillon
