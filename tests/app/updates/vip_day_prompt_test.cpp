/*
 * Checks the life of the VIP offer dialog: when the service is asked, which answers open the
 * dialog, and what hiding, paying and returning to the app do to later requests. The service is an
 * in-memory object that counts calls and can be told to fail. Tests set the prompt's inputs, let
 * the due work run and compare the load count, which tells a new period from a mere retry. The
 * prompt can be replaced during a test while the service keeps its state.
 */
#include <gtest/gtest.h>

#include <QUrl>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/errors/errors.h"
#include "app/store/vip_day_prompt.h"
#include "fake_scheduler.h"
#include "quillon/build_settings.h"
#include "wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

const std::string kHost = settings::kServiceHost;

// Builds one plan of the service's answer. Purchase is allowed in each plan built here, so a
// disabled button comes from the address and not from that field.
Json vipPlan(int days, double price, const std::string& url) {
  return Json{{"code", "VIP2000"},         {"price_rub", price},     {"days", days},
              {"vless_traffic_gb", 2000},  {"wireguard_devices", 5}, {"mobile_networks", Json::array()},
              {"wireguard_locations", Json::array()}, {"purchase_allowed", true}, {"payment_url", url}};
}

// The service's side of the offer: per device whether it was hidden, which is what survives a
// restart of the app.
struct OfferService {
  // Plan 0 has an https address and can be paid for; plan 1 has an http one and cannot. Tests pick
  // them by these positions.
  Json offer{{"eligible", true},
             {"title", "VIP2000 для вас"},
             {"current_tariff", {{"label", "VIP500 до 1 марта"}, {"code", "VIP500"}}},
             {"plans", Json::array({vipPlan(1, 99, "https://" + kHost + "/?pay=VIP2000"),
                                    vipPlan(30, 999, "http://" + kHost + "/?pay=VIP2000")})},
             {"has_day_purchase", false}};
  std::map<QString, bool> hidden;
  QString device = QStringLiteral("dev-1");
  bool failLoad = false;
  bool failHide = false;
  bool failOpen = false;
  int loads = 0;
  int hides = 0;
  std::vector<QUrl> opened;

  async::Future<Json> load() {
    ++loads;
    // Counted before it fails, so loads counts attempts. The exception leaves the call itself and
    // does not arrive through a future, so the prompt has to handle that form too.
    if (failLoad) throw StateError(QStringLiteral("offline"));
    Json answer = offer;
    // Indexing the map adds false for a device not seen before, so a new device gets the offer.
    // Only the copy is changed, which keeps the offer intact for other devices.
    if (hidden[device]) answer["eligible"] = false;
    return async::ready(answer);
  }
  async::Future<void> hide() {
    ++hides;
    if (failHide) throw StateError(QStringLiteral("offline"));
    hidden[device] = true;
    return async::ready();
  }
  async::Future<void> open(QUrl uri) {
    // Recorded before a failure, so opened holds refused addresses as well.
    opened.push_back(uri);
    if (failOpen) throw StateError(QStringLiteral("Checkout unavailable"));
    return async::ready();
  }
};

class VipDayPromptTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // A new prompt over the same service: what an application restart gives.
  void start() {
    prompt = std::make_unique<VipDayPrompt>([this] { return service.load(); }, [this] { return service.hide(); },
                                            [this](QUrl uri) { return service.open(uri); }, clock);
    // Every input but mayAppear is given here. A test can therefore still change the others before
    // allowAndSettle lets the first request go out.
    prompt->setDeviceId(service.device);
    prompt->setForeground(true);
    prompt->setOnTop(true);
  }
  // Lets scheduled presentations and their loads run.
  void settleAll() {
    clock->advance(0ms);
    testing::drain();
  }
  void allowAndSettle() {
    prompt->setMayAppear(true);
    settleAll();
  }
  // A trip to the background and back. Due work runs after each step, so nothing left from going
  // away mixes with the return.
  void resume() {
    prompt->setForeground(false);
    settleAll();
    prompt->setForeground(true);
    settleAll();
  }
  void settleAnswer(async::Future<void> done) {
    ASSERT_TRUE(testing::settle(done));
    settleAll();
  }

  std::shared_ptr<testing::FakeScheduler> clock = std::make_shared<testing::FakeScheduler>();
  // Members are destroyed in reverse order, so the prompt goes before the service that its
  // callbacks reach through this fixture.
  OfferService service;
  std::unique_ptr<VipDayPrompt> prompt;
};

TEST_F(VipDayPromptTest, ShowsTheOfferOnceAndItsTexts) {
  allowAndSettle();
  ASSERT_TRUE(prompt->isOpen());
  EXPECT_EQ(prompt->title(), QStringLiteral("VIP2000 для вас"));
  // The sentence takes the tariff's label, with its end date, while the button below takes only
  // the code.
  EXPECT_EQ(prompt->currentText(), QStringLiteral("Ваш текущий тариф: VIP500 до 1 марта. Его срок сохраняется."));
  EXPECT_EQ(prompt->continueText(), QStringLiteral("Продолжить с VIP500"));
  const QVariantList plans = prompt->plans();
  ASSERT_EQ(plans.size(), 2);
  // One day reads as 24 hours in the line but as one day in the button; thirty days are given in
  // days in both.
  EXPECT_EQ(plans[0].toMap()["line"].toString(), QStringLiteral("2000 ГБ VLESS на 24 часа"));
  EXPECT_EQ(plans[0].toMap()["button"].toString(), QStringLiteral("VIP2000 на 1 день — 99 ₽"));
  EXPECT_TRUE(plans[0].toMap()["enabled"].toBool());
  EXPECT_EQ(plans[1].toMap()["line"].toString(), QStringLiteral("2000 ГБ VLESS на 30 дней"));
  EXPECT_EQ(plans[1].toMap()["button"].toString(), QStringLiteral("VIP2000 на 30 дней — 999 ₽"));
  // Plain HTTP: the button is there but cannot pay.
  EXPECT_FALSE(plans[1].toMap()["enabled"].toBool());

  // An empty answer closes the dialog without choosing a plan; a number is the position of the
  // chosen plan. The box was not ticked, so no hide is sent.
  settleAnswer(prompt->answer(std::nullopt));
  EXPECT_FALSE(prompt->isOpen());
  EXPECT_EQ(service.hides, 0);
  // Once per pending period: new inputs and the retry interval do not ask again.
  prompt->setMayAppear(false);
  prompt->setMayAppear(true);
  clock->advance(VipDayPrompt::kRetry * 2);
  testing::drain();
  EXPECT_EQ(service.loads, 1);
  EXPECT_FALSE(prompt->isOpen());
  // A return to the foreground begins the next period.
  resume();
  EXPECT_EQ(service.loads, 2);
  EXPECT_TRUE(prompt->isOpen());
}

TEST_F(VipDayPromptTest, DayPurchaseDropsThePlanNameFromTheButtons) {
  service.offer["has_day_purchase"] = true;
  allowAndSettle();
  ASSERT_TRUE(prompt->isOpen());
  EXPECT_EQ(prompt->plans()[0].toMap()["button"].toString(), QStringLiteral("1 день — 99 ₽"));
}

TEST_F(VipDayPromptTest, HiddenForGoodStaysHiddenAfterARestart) {
  allowAndSettle();
  ASSERT_TRUE(prompt->isOpen());
  prompt->setDontShowAgain(true);
  settleAnswer(prompt->answer(std::nullopt));
  EXPECT_EQ(service.hides, 1);
  EXPECT_FALSE(prompt->isOpen());

  resume();
  // The service is asked again even after a hide, and its answer is what keeps the dialog closed.
  // The same holds for the new prompt below, which takes the count to 3.
  EXPECT_EQ(service.loads, 2);
  EXPECT_FALSE(prompt->isOpen());

  start();
  allowAndSettle();
  EXPECT_EQ(service.loads, 3);
  EXPECT_FALSE(prompt->isOpen());
}

TEST_F(VipDayPromptTest, AFailedHideKeepsTheDialogWithItsError) {
  allowAndSettle();
  ASSERT_TRUE(prompt->isOpen());
  service.failHide = true;
  prompt->setDontShowAgain(true);
  // With the box ticked, choosing a plan takes two steps: the hide is saved first, then the
  // payment page is opened. A failure of the first must stop the second.
  settleAnswer(prompt->answer(0));
  EXPECT_TRUE(prompt->isOpen());
  EXPECT_FALSE(prompt->saving());
  EXPECT_EQ(prompt->error(), QStringLiteral("Не удалось сохранить настройку. Повторите попытку."));
  // Nothing is paid for while the choice was not saved.
  EXPECT_TRUE(service.opened.empty());

  service.failHide = false;
  // The box is not ticked again, yet a second hide is sent: the choice survives the failed
  // attempt.
  settleAnswer(prompt->answer(0));
  EXPECT_FALSE(prompt->isOpen());
  EXPECT_EQ(service.hides, 2);
  EXPECT_EQ(service.opened.size(), 1u);
}

TEST_F(VipDayPromptTest, AFailedLoadWaitsForTheNextResume) {
  service.failLoad = true;
  allowAndSettle();
  EXPECT_EQ(service.loads, 1);
  // A failed request uses up the period just as a shown offer does, so the three retry intervals
  // below send nothing more.
  EXPECT_FALSE(prompt->pending());
  clock->advance(VipDayPrompt::kRetry * 3);
  testing::drain();
  EXPECT_EQ(service.loads, 1);

  service.failLoad = false;
  resume();
  EXPECT_EQ(service.loads, 2);
  EXPECT_TRUE(prompt->isOpen());
}

TEST_F(VipDayPromptTest, OnlyAnEligibleOfferIsShown) {
  // Only a JSON true counts. The text "true" is refused, and an answer that is not an object must
  // be turned down without an error escaping.
  const std::pair<const char*, Json> cases[] = {
      {"eligible missing", Json{{"title", "x"}}},
      {"eligible false", Json{{"eligible", false}, {"title", "x"}}},
      {"eligible as text", Json{{"eligible", "true"}, {"title", "x"}}},
      {"not an object", Json::array({1, 2})},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    service.offer = answer;
    // An ineligible answer ends the period, so the prompt of the case before would not ask again;
    // each answer needs a new one.
    start();
    allowAndSettle();
    EXPECT_FALSE(prompt->isOpen());
    EXPECT_FALSE(prompt->pending());
  }
}

TEST_F(VipDayPromptTest, WaitsForItsMomentAndRetries) {
  struct Case {
    const char* name;
    std::optional<bool> foreground;
    bool onTop;
  };
  const Case cases[] = {{"in the background", false, true}, {"another page on top", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.loads = 0;
    start();
    // start() has set both inputs to true. They are overridden before mayAppear is set, so no
    // request can slip out in between.
    prompt->setForeground(c.foreground);
    prompt->setOnTop(c.onTop);
    allowAndSettle();
    EXPECT_EQ(service.loads, 0);
    // A whole retry interval passes with the input still blocking. The count of 0 shows that the
    // conditions are tested before the service is asked, not just before the dialog opens.
    clock->advance(VipDayPrompt::kRetry);
    testing::drain();
    EXPECT_EQ(service.loads, 0);
    prompt->setForeground(true);
    prompt->setOnTop(true);
    clock->advance(VipDayPrompt::kRetry);
    testing::drain();
    EXPECT_EQ(service.loads, 1);
    EXPECT_TRUE(prompt->isOpen());
  }
  // Not allowed to appear, or no device: nothing is even scheduled.
  service.loads = 0;
  start();
  settleAll();
  // The device is removed before appearing is allowed, so the two conditions are at no moment met
  // together. In the other order a request could be scheduled.
  prompt->setDeviceId(std::nullopt);
  prompt->setMayAppear(true);
  clock->advance(VipDayPrompt::kRetry * 2);
  testing::drain();
  EXPECT_EQ(service.loads, 0);
}

TEST_F(VipDayPromptTest, ReturningFromItsPaymentPageDoesNotAskAgain) {
  allowAndSettle();
  ASSERT_TRUE(prompt->isOpen());
  settleAnswer(prompt->answer(0));
  ASSERT_EQ(service.opened.size(), 1u);
  EXPECT_EQ(service.opened[0].host(), QString::fromStdString(kHost));
  EXPECT_FALSE(prompt->isOpen());
  // Coming back from the payment page looks like any other return to the foreground, so the prompt
  // has to remember that it opened the page and skip one period: the count stays at 1.
  resume();
  EXPECT_EQ(service.loads, 1);
  // The one after that is a new period again.
  resume();
  EXPECT_EQ(service.loads, 2);
  // A plan without a sound address opens nothing.
  ASSERT_TRUE(prompt->isOpen());
  // Plan 1 has the http address. The single entry in opened is still the one from the first
  // payment.
  settleAnswer(prompt->answer(1));
  EXPECT_EQ(service.opened.size(), 1u);
}

TEST_F(VipDayPromptTest, AFailedCheckoutIsSaidForAWhileAndTheOfferReturns) {
  service.failOpen = true;
  allowAndSettle();
  settleAnswer(prompt->answer(0));
  EXPECT_EQ(prompt->message(), QStringLiteral("Не удалось открыть оплату. Повторите попытку в разделе «Тарифы»."));
  // The message is gone as soon as exactly this much time has passed.
  clock->advance(VipDayPrompt::kMessage);
  EXPECT_TRUE(prompt->message().isEmpty());
  // Unlike a successful checkout, a failed one does not use up the next return: this first resume
  // already asks again.
  resume();
  EXPECT_EQ(service.loads, 2);
  EXPECT_TRUE(prompt->isOpen());
}

TEST_F(VipDayPromptTest, AnotherDeviceClosesTheOfferAndAsksForItsOwn) {
  allowAndSettle();
  ASSERT_TRUE(prompt->isOpen());
  // The service is switched first, so the request that setDeviceId leads to is answered for dev-2,
  // which has hidden nothing.
  service.device = QStringLiteral("dev-2");
  prompt->setDeviceId(service.device);
  // Closed within the call, before any due work runs, so the old device's offer cannot be answered
  // for the new one. The next request follows without a resume.
  EXPECT_FALSE(prompt->isOpen());
  settleAll();
  EXPECT_EQ(service.loads, 2);
  EXPECT_TRUE(prompt->isOpen());
}

}  // namespace
}  // namespace quillon
