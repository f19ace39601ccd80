/*
 * Checks the words for each channel, the object behind the update banner and controls, and the
 * handing of an address to the desktop. The views share the fixture's checker and get an opener
 * that records addresses and answers with a flag; when the answer is no, the address is kept as
 * the fallback text. The last test runs the real opener against small shell scripts on the PATH.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <vector>

#include "app/updates/update_texts.h"
#include "app/updates/update_views.h"
#include "update_fixture.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::manifestWith;

TEST(UpdateChannelTexts, EveryChannelHasItsWords) {
  struct Case {
    const char* channel;
    const char* prompt;
    const char* banner;
    const char* button;
  };
  // The beta row mixes two others: its sentences are those of the App Store, its button that of
  // direct. So the sentences and the button are not picked as one set.
  const Case cases[] = {
      {"direct", "Установите новую версию поверх текущей. Ваши подписки сохранятся.",
       "Скачайте новую версию и установите её поверх текущей. Подписки сохранятся.", "Скачать обновление"},
      {"play", "Обновите приложение через Google Play.", "Установите новую версию через Google Play.",
       "Открыть Google Play"},
      {"testflight", "Обновите приложение через TestFlight.", "Установите новую версию через TestFlight.",
       "Открыть TestFlight"},
      {"appstore", "Обновите приложение через App Store.", "Установите новую версию через App Store.",
       "Открыть App Store"},
      {"beta", "Обновите приложение через App Store.", "Установите новую версию через App Store.",
       "Скачать обновление"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    const UpdateChannelTexts t = updateChannelTexts(QString::fromUtf8(c.channel));
    EXPECT_EQ(t.prompt, QString::fromUtf8(c.prompt));
    EXPECT_EQ(t.banner, QString::fromUtf8(c.banner));
    EXPECT_EQ(t.button, QString::fromUtf8(c.button));
  }
}

class UpdateViewsTest : public testing::UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    // The flag is read at call time, so a test may set desktopOpens after SetUp and still have the
    // desktop refuse.
    views = std::make_unique<UpdateViews>(updates, [this](QUrl url) {
      opened.push_back(url);
      return async::ready(desktopOpens);
    }, clock);
  }
  void TearDown() override {
    views.reset();
    UpdateFixture::TearDown();
  }

  std::unique_ptr<UpdateViews> views;
  std::vector<QUrl> opened;
  bool desktopOpens = true;
};

TEST_F(UpdateViewsTest, BannerAndControlsFollowTheChecker) {
  EXPECT_FALSE(views->hasOffer());
  EXPECT_EQ(views->checkLabel(), QStringLiteral("Проверить обновления"));
  EXPECT_EQ(views->statusText(), QString());
  int changes = 0;
  QObject::connect(views.get(), &UpdateViews::changed, [&] { ++changes; });
  // The state changes before the call returns: checking is true and the label differs although the
  // clock has not moved yet.
  views->check();
  EXPECT_TRUE(views->checking());
  EXPECT_EQ(views->checkLabel(), QStringLiteral("Проверяем обновления…"));
  clock->advance(0ms);
  ASSERT_TRUE(testing::spinUntil([&] { return !views->checking(); }));
  // One change for the start of the check and one for its end. It is a lower bound, so further
  // signals in between do not fail the test.
  EXPECT_GE(changes, 2);
  EXPECT_TRUE(views->hasOffer());
  EXPECT_EQ(views->label(), QStringLiteral("1.5.0 (130)"));
  EXPECT_EQ(views->bannerText(),
            QStringLiteral("Скачайте новую версию и установите её поверх текущей. Подписки сохранятся."));
  EXPECT_EQ(views->buttonText(), QStringLiteral("Скачать обновление"));
  EXPECT_EQ(views->statusText(), QStringLiteral("Доступно обновление Quillon"));
  // The banner's "Позже" hides whatever offer stands.
  views->snooze();
  EXPECT_FALSE(views->hasOffer());
  EXPECT_EQ(views->buttonText(), QString());
}

TEST_F(UpdateViewsTest, AManualCheckWithoutAnOfferSaysSo) {
  // The manifest names the installed version and build, so the check succeeds without an offer.
  // The status line then has to say so, as it is empty before a first check.
  manifest = manifestWith("1.4.2", 118);
  views->check();
  clock->advance(0ms);
  ASSERT_TRUE(testing::spinUntil([&] { return !views->checking(); }));
  EXPECT_FALSE(views->hasOffer());
  EXPECT_EQ(views->statusText(), QStringLiteral("Обновлений для вашего канала пока нет."));
}

TEST_F(UpdateViewsTest, OpenUpdateHandsTheAddressToTheDesktop) {
  // This check goes to the checker directly, not through the views. They still find the offer,
  // because both work on the same checker.
  runCheck(true);
  const auto done = views->openUpdate();
  ASSERT_TRUE(testing::settle(done));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toString(), QStringLiteral("https://") + QString::fromLatin1(settings::kServiceHost) +
                                      QStringLiteral("/downloads/linux/quillon.deb"));
  EXPECT_EQ(views->fallbackUrl(), QString());
}

TEST_F(UpdateViewsTest, ARefusedOpenShowsTheAddressInsteadOfAnError) {
  desktopOpens = false;
  runCheck(true);
  int shown = 0;
  QObject::connect(views.get(), &UpdateViews::fallbackChanged, [&] { ++shown; });
  // The outcome is watched through fallbackChanged, which has to fire once for the refused
  // address.
  views->openUpdateNow();
  ASSERT_TRUE(testing::spinUntil([&] { return shown == 1; }));
  // The offer is read after the refusal, so opening from the banner must leave it standing. The
  // prompt's button differs: there the offer is snoozed even when the desktop refuses.
  EXPECT_EQ(views->fallbackUrl(), updates->offer()->url);
  // Copying keeps the dialog; closing ends it.
  views->copyFallback();
  EXPECT_EQ(views->fallbackUrl(), updates->offer()->url);
  views->closeFallback();
  EXPECT_EQ(views->fallbackUrl(), QString());
}

TEST_F(UpdateViewsTest, ThePromptsDownloadButtonFallsBackAndSnoozes) {
  desktopOpens = false;
  // The only input given; the prompt inside the views opens without being told about the
  // foreground or the page on top.
  views->setMayAppear(true);
  runCheck(false);
  ASSERT_TRUE(views->prompt()->isOpen());
  // Copied before the answer, since the answer snoozes the offer and there is no address to read
  // from it afterwards.
  const QString url = updates->offer()->url;
  views->prompt()->answer(true);
  ASSERT_TRUE(testing::spinUntil([&] { return !views->prompt()->isOpen(); }));
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(views->fallbackUrl(), url);
  EXPECT_FALSE(views->hasOffer());
}

TEST_F(UpdateViewsTest, NothingToOpenWithoutAnOffer) {
  // Without an offer the future still completes, with no call to the opener and no fallback to
  // show.
  const auto done = views->openUpdate();
  ASSERT_TRUE(testing::settle(done));
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(views->fallbackUrl(), QString());
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

// xdg-open stand-ins on the PATH: whether the desktop took the address is its exit status.
TEST(OpenOnDesktop, TheOpenersExitDecides) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray savedPath = qgetenv("PATH");
  struct Case {
    const char* name;
    const char* script;  // none: no xdg-open at all
    bool opened;
  };
  const Case cases[] = {
      // Only the shell's own commands: the PATH holds nothing else.
      {"taken", "#!/bin/sh\necho \"$1\" > \"${0%/*}/address\"\nexit 0\n", true},
      {"no method available", "#!/bin/sh\nexit 3\n", false},
      {"no opener installed", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is shared by the cases. Without this the last case would find the script that
    // exits with 3 and pass without ever testing a missing opener.
    QFile::remove(dir.filePath(QStringLiteral("xdg-open")));
    if (c.script) {
      QFile script(dir.filePath(QStringLiteral("xdg-open")));
      ASSERT_TRUE(script.open(QIODevice::WriteOnly));
      script.write(c.script);
      // Closing flushes the buffered text, so the whole script is on disk before it is run.
      script.close();
      script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The PATH is replaced, not extended, so an xdg-open installed on the machine cannot be found.
    // It is put back before the expectation, and no assertion can leave the test in between, so
    // later tests see the old value.
    qputenv("PATH", dir.path().toUtf8());
    const auto opened = openOnDesktop(QUrl(QStringLiteral("https://example.test/downloads/linux/quillon.deb")));
    const bool result = testing::resultOf(opened);
    qputenv("PATH", savedPath);
    EXPECT_EQ(result, c.opened);
  }
  QFile address(dir.filePath(QStringLiteral("address")));
  ASSERT_TRUE(address.open(QIODevice::ReadOnly));
  EXPECT_EQ(address.readAll().trimmed(), QByteArray("https://example.test/downloads/linux/quillon.deb"));
}

}  // namespace
}  // namespace quillon
