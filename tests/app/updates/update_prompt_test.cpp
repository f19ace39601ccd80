/*
 * Checks when the update dialog opens, what it says and what each answer does to the offer and the
 * stored dismissal. The fixture puts a prompt over the base fixture's checker: a check produces an
 * offer, and the shared fake clock lets the prompt show it. The tests then answer and look at the
 * checker, the storage map and the count of opens.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/updates/update_prompt.h"
#include "update_fixture.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::manifestWith;

class UpdatePromptTest : public testing::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    // The opener only counts its calls and succeeds at once, so opens tells whether an answer led
    // to a download.
    prompt = std::make_unique<UpdatePrompt>(updates, [this] {
      ++opens;
      return async::ready();
    }, clock);
  }
  void TearDown() override {
    // The prompt goes while the checker it was given is still in use; the base TearDown disposes
    // of the checker afterwards.
    prompt.reset();
    UpdateFixture::TearDown();
  }

  void allow() {
    prompt->setMayAppear(true);
    prompt->setForeground(true);
    prompt->setOnTop(true);
  }
  void answer(bool openIt) {
    prompt->answer(openIt);
    // The answer completes asynchronously. The wait for closing comes before the zero advance
    // because that advance may open the next dialog at once, as it does when the offer was
    // replaced meanwhile.
    ASSERT_TRUE(testing::spinUntil([&] { return !prompt->isOpen(); }));
    clock->advance(0ms);
  }

  std::unique_ptr<UpdatePrompt> prompt;
  int opens = 0;
};

// Which inputs hold the dialog back: each case blocks one, then lifts it.
struct Withheld {
  const char* name;
  bool mayAppear;
  std::optional<bool> foreground;
  bool onTop;
};

TEST_F(UpdatePromptTest, WaitsForEveryConditionAndRetriesMeanwhile) {
  const Withheld cases[] = {
      {"connect not settled", false, true, true},
      {"in the background", true, false, true},
      {"another page on top", true, true, false},
  };
  for (const Withheld& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh prompt per case has no lastShown and holds only the inputs set here.
    prompt = std::make_unique<UpdatePrompt>(updates, [] { return async::ready(); }, clock);
    prompt->setMayAppear(c.mayAppear);
    prompt->setForeground(c.foreground);
    prompt->setOnTop(c.onTop);
    // The case before ended by snoozing this same offer. A manual check brings it back, where an
    // automatic one would leave offer() empty for the day.
    runCheck(true);
    ASSERT_TRUE(updates->offer());
    for (int i = 0; i < 5; ++i) clock->advance(UpdatePrompt::kRetry);
    EXPECT_FALSE(prompt->isOpen());
    EXPECT_FALSE(prompt->lastShown());
    // It keeps trying every 2 seconds: a retry timer stands while the dialog is withheld.
    EXPECT_GE(clock->activeTimers(), 1u);
    allow();
    clock->advance(0ms);
    EXPECT_TRUE(prompt->isOpen());
    EXPECT_EQ(prompt->text(),
              QStringLiteral("1.5.0 (130)\n\nУстановите новую версию поверх текущей. Ваши подписки сохранятся."));
    EXPECT_EQ(prompt->button(), QStringLiteral("Скачать обновление"));
    answer(false);
  }
}

TEST_F(UpdatePromptTest, UnknownApplicationStateCountsAsForeground) {
  // Neither setForeground nor setOnTop is called, so the dialog opens on the prompt's initial
  // values for both.
  prompt->setMayAppear(true);
  runCheck(false);
  EXPECT_TRUE(prompt->isOpen());
}

TEST_F(UpdatePromptTest, NoOfferNoDialog) {
  // The same version and build as the install, so there is nothing to offer. With no offer
  // waiting, no retry timer may stand either.
  manifest = manifestWith("1.4.2", 118);
  allow();
  runCheck(true);
  EXPECT_FALSE(updates->offer());
  EXPECT_FALSE(prompt->isOpen());
  EXPECT_EQ(clock->activeTimers(), 0u);
}

TEST_F(UpdatePromptTest, LaterSnoozesAndAManualCheckShowsItAgain) {
  allow();
  runCheck(false);
  ASSERT_TRUE(prompt->isOpen());
  // The last number follows the manual checks: 0 after an automatic one, then 1 and 2 below. The
  // stored dismissal leaves it out and so names the offer however often it was asked for.
  EXPECT_EQ(*prompt->lastShown(), QStringLiteral("direct:1.5.0:130:0"));
  answer(false);
  EXPECT_EQ(opens, 0);
  EXPECT_FALSE(updates->offer());
  EXPECT_EQ(storage->values[QString::fromLatin1(kDismissedKey)], QStringLiteral("direct:1.5.0:130"));
  // Automatic checks within the day keep quiet.
  clock->advance(6h);
  runCheck(false);
  EXPECT_FALSE(updates->offer());
  EXPECT_FALSE(prompt->isOpen());
  // Each manual check earns one more showing of the same offer.
  runCheck(true);
  ASSERT_TRUE(prompt->isOpen());
  EXPECT_EQ(*prompt->lastShown(), QStringLiteral("direct:1.5.0:130:1"));
  answer(false);
  runCheck(true);
  EXPECT_TRUE(prompt->isOpen());
  EXPECT_EQ(*prompt->lastShown(), QStringLiteral("direct:1.5.0:130:2"));
}

TEST_F(UpdatePromptTest, TheSameOfferIsShownOncePerPrompt) {
  allow();
  runCheck(false);
  answer(false);
  // A day later the snooze is over and an automatic check brings the offer back: this
  // prompt has shown it already.
  clock->advance(25h);
  runCheck(false);
  // The checker offers 1.5.0 again, but no manual check came between, so the prompt has nothing
  // new to show.
  ASSERT_TRUE(updates->offer());
  clock->advance(10s);
  EXPECT_FALSE(prompt->isOpen());
  // A new prompt (the app started again) shows it.
  prompt = std::make_unique<UpdatePrompt>(updates, [] { return async::ready(); }, clock);
  allow();
  clock->advance(0ms);
  EXPECT_TRUE(prompt->isOpen());
}

TEST_F(UpdatePromptTest, DownloadOpensTheOfferAndSnoozesIt) {
  allow();
  runCheck(false);
  answer(true);
  EXPECT_EQ(opens, 1);
  EXPECT_FALSE(updates->offer());
  EXPECT_EQ(storage->values[QString::fromLatin1(kDismissedKey)], QStringLiteral("direct:1.5.0:130"));
}

TEST_F(UpdatePromptTest, AnOfferReplacedWhileTheDialogStoodIsNotOpenedUnderTheOldButton) {
  allow();
  runCheck(false);
  ASSERT_TRUE(prompt->isOpen());
  manifest = manifestWith("1.6.0", 140);
  runCheck(true);
  ASSERT_EQ(updates->offer()->identity(), QStringLiteral("direct:1.6.0:140"));
  // The user agreed to a dialog about 1.5.0 while the checker already holds 1.6.0, so nothing may
  // be opened on that answer.
  answer(true);
  EXPECT_EQ(opens, 0);
  // Only the offer shown is snoozed; the new one stays and gets a dialog of its own.
  ASSERT_TRUE(updates->offer());
  EXPECT_FALSE(storage->values.contains(QString::fromLatin1(kDismissedKey)));
  EXPECT_TRUE(prompt->isOpen());
  EXPECT_TRUE(prompt->text().startsWith(QStringLiteral("1.6.0 (140)\n\n")));
}

TEST_F(UpdatePromptTest, NothingIsSnoozedAfterTheCheckerWasDisposed) {
  allow();
  runCheck(false);
  ASSERT_TRUE(prompt->isOpen());
  // The answer now reaches a disposed checker, which must not write to storage. TearDown calls
  // dispose once more, so a second call has to be harmless.
  updates->dispose();
  answer(false);
  EXPECT_FALSE(storage->values.contains(QString::fromLatin1(kDismissedKey)));
}

TEST_F(UpdatePromptTest, AnotherCheckerStartsAfresh) {
  allow();
  runCheck(false);
  answer(false);
  // Its storage reads as empty and drops writes, so the dismissal saved through the first checker
  // is unknown here and 1.5.0 is offered again.
  auto other = AppUpdates::create([] { return async::ready(testing::kLinuxInstall); },
                                  [this] { return async::ready(manifest); },
                                  [](QString) { return async::ready(std::optional<QString>()); },
                                  [](QString, QString) { return async::ready(); }, clock);
  prompt->setUpdates(other);
  auto checked = other->check(false);
  clock->advance(0ms);
  ASSERT_TRUE(testing::settle(checked));
  clock->advance(0ms);
  EXPECT_TRUE(prompt->isOpen());
  // The same key as the dialog answered at the start, yet it was shown again: setting another
  // checker makes the prompt forget what it has shown.
  EXPECT_EQ(*prompt->lastShown(), QStringLiteral("direct:1.5.0:130:0"));
  // The old checker no longer reaches the prompt.
  answer(false);
  runCheck(true);
  EXPECT_FALSE(prompt->isOpen());
  // TearDown disposes only of the fixture's own checker, so the test ends this one itself.
  other->dispose();
}

}  // namespace
}  // namespace quillon
