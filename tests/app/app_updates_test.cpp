/*
 * Drives AppUpdates through whole checks without a network or real waiting. The fixture connects
 * it to an installation read, a manifest service and a storage that the tests control, and to a
 * fake clock. A test sets these up, starts a check directly or through start(), advances the clock
 * so that timers and pending work run, and then reads the offer, the status, the counters and the
 * stored values. Two plain tests at the end cover fetching the manifest through a given request
 * function and describing the current installation.
 */
#include <gtest/gtest.h>

#include <deque>

#include "app/app_update_platform.h"
#include "app/app_updates.h"
#include "app/errors/errors.h"
#include "app/model/json.h"
#include "fake_scheduler.h"
#include "memory_storage.h"
#include "model_cases.h"
#include "quillon/build_settings.h"
#include "wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::FakeScheduler;
using testing::MemoryStorage;
using testing::q;

// Older than the 1.5.0 build 130 that the service offers by default, so an unchanged fixture leads
// to an offer.
const UpdateInstall kInstall{QStringLiteral("windows"), QStringLiteral("direct"), QStringLiteral("x86_64"),
                             QStringLiteral("1.4.2"), 118};
const QString kAvailable = QStringLiteral("Доступно обновление Quillon");
const QString kNone = QStringLiteral("Обновлений для вашего канала пока нет.");
const QString kFailed = QStringLiteral("Не удалось проверить обновления. Проверьте интернет и повторите попытку.");

// The other fields match kInstall, so version and build alone decide: 1.4.2 with 118 gives nothing
// newer, 1.5.0 with 130 gives an offer.
QString manifestOffering(const char* version, int64_t build) {
  const std::string url = "https://" + std::string(settings::kServiceHost) + "/downloads/windows/Quillon.exe";
  const Json release{{"platform", "windows"}, {"channel", "direct"}, {"architecture", "x86_64"},
                     {"version", version},    {"build", build},      {"url", url}};
  return fromUtf8(Json{{"schema", 1}, {"releases", Json::array({release})}}.dump());
}

// The manifest the service gives; each fetch is either answered at once or held until
// the test answers it.
struct ManifestService {
  QString text = manifestOffering("1.5.0", 130);
  bool hold = false;
  int fetches = 0;
  // One promise per held fetch, oldest first; a test answers the first one through front().
  std::deque<async::Promise<QString>> held;

  async::Future<QString> fetch() {
    // Counted before the hold is looked at, so a fetch that is never answered counts as well.
    ++fetches;
    if (!hold) return async::ready(text);
    held.emplace_back();
    return held.back().future();
  }
};

class AppUpdatesTest : public ::testing::Test {
 protected:
  // The callbacks read the fixture's members when they are called, not when they are created. A
  // test can therefore change the manifest text, the hold or the storage between two checks.
  void SetUp() override {
    updates = AppUpdates::create(
        [this] { return installHeld ? installPromise.future() : async::ready(kInstall); },
        [this] { return service.fetch(); }, [this](QString key) { return storage->read(std::move(key)); },
        [this](QString key, QString value) { return storage->write(std::move(key), std::move(value)); }, clock);
    updates->addListener([this] { ++notifications; });
  }
  // The test that disposes by itself gets a second dispose() here, so repeating the call must be
  // harmless.
  void TearDown() override { updates->dispose(); }

  // For checks that can end without the clock moving; a check with a held answer has to be started
  // and settled by the test itself. The assertion leaves just this helper, so the calling test
  // goes on after a failure.
  void runCheck(bool manual) {
    const auto done = updates->check(manual);
    ASSERT_TRUE(testing::settle(done));
  }

  std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  ManifestService service;
  bool installHeld = false;
  // No test resolves it, so a held installation read can end only through its time limit.
  async::Promise<UpdateInstall> installPromise;
  std::shared_ptr<AppUpdates> updates;
  int notifications = 0;
};

TEST_F(AppUpdatesTest, AutomaticCheckOffersANewerBuild) {
  updates->start();
  // start() begins a check at once instead of waiting for the first period; advancing by 0ms lets
  // it finish.
  EXPECT_TRUE(updates->checking());
  clock->advance(0ms);
  EXPECT_FALSE(updates->checking());
  ASSERT_TRUE(updates->offer());
  EXPECT_EQ(updates->offer()->identity(), q("direct:1.5.0:130"));
  EXPECT_EQ(updates->status(), kAvailable);
  // An automatic check leaves the manual counter alone, even when it finds an offer.
  EXPECT_EQ(updates->manualChecks(), 0);
  EXPECT_EQ(notifications, 2) << "once when the check starts, once when it ends";
  EXPECT_EQ(storage->values[QStringLiteral("updates-last-success")], toIso8601(clock->now()));
}

TEST_F(AppUpdatesTest, NothingNewerSaysSo) {
  service.text = manifestOffering("1.4.2", 118);
  runCheck(true);
  EXPECT_FALSE(updates->offer());
  EXPECT_EQ(updates->status(), kNone);
  EXPECT_EQ(updates->manualChecks(), 1);
}

TEST_F(AppUpdatesTest, AutomaticChecksReachTheServiceEverySixHoursAfterSuccess) {
  updates->start();
  clock->advance(0ms);
  ASSERT_EQ(service.fetches, 1);
  // The two steps lead to 5 h 45 min after the success, still short of the limit; the last 15
  // minutes complete the six hours.
  clock->advance(15min);
  clock->advance(5h + 30min);
  EXPECT_EQ(service.fetches, 1) << "the 15-minute timer runs, the network waits";
  clock->advance(15min);  // six hours after the success
  EXPECT_EQ(service.fetches, 2);
}

TEST_F(AppUpdatesTest, ManualCheckRunsAnyTimeAndCounts) {
  updates->start();
  clock->advance(0ms);
  // No time passes between these checks, so the six-hour wait does not apply to manual ones. One
  // automatic and two manual checks make three fetches.
  runCheck(true);
  runCheck(true);
  EXPECT_EQ(service.fetches, 3);
  EXPECT_EQ(updates->manualChecks(), 2);
}

TEST_F(AppUpdatesTest, OneCheckAtATime) {
  service.hold = true;
  const auto first = updates->check(true);
  const auto second = updates->check(true);
  EXPECT_TRUE(second.isReady()) << "a check while one runs returns at once";
  // Lets the first check reach the service. Before that no promise is held, and front() below
  // would have nothing to return.
  clock->advance(0ms);
  EXPECT_EQ(service.fetches, 1);
  service.held.front().resolve(manifestOffering("1.5.0", 130));
  ASSERT_TRUE(testing::settle(first));
  // The call that returned at once is not counted.
  EXPECT_EQ(updates->manualChecks(), 1);
}

TEST_F(AppUpdatesTest, SnoozeHidesTheOfferFromAutomaticChecksForADay) {
  updates->start();
  clock->advance(0ms);
  ASSERT_TRUE(updates->offer());
  const auto snoozed = updates->snooze();
  // The offer disappears before the writes are awaited, so hiding it does not depend on storage.
  EXPECT_FALSE(updates->offer());
  ASSERT_TRUE(testing::settle(snoozed));
  EXPECT_EQ(storage->values[QStringLiteral("updates-dismissed")], q("direct:1.5.0:130"));
  // 86,400,000,000 microseconds are 24 hours.
  EXPECT_EQ(parseIso8601(storage->values[QStringLiteral("updates-snooze-until")]),
            DateTime{clock->now().micros + 86'400'000'000});

  // A snooze does not stop the fetching: the service is asked again, and the release it gives is
  // then held back without a status text.
  clock->advance(6h);  // the next automatic check reaches the service
  EXPECT_EQ(service.fetches, 2);
  EXPECT_FALSE(updates->offer());
  EXPECT_EQ(updates->status(), std::nullopt);

  runCheck(true);
  ASSERT_TRUE(updates->offer()) << "a manual check shows the dismissed offer again";
  EXPECT_EQ(updates->status(), kAvailable);

  ASSERT_TRUE(testing::settle(updates->snooze()));
  // The second snooze began at this clock time, so it ends exactly 24 hours on. The offer is
  // expected back at that very moment, not first after it.
  clock->advance(24h);  // the snooze has passed at the next automatic check
  EXPECT_TRUE(updates->offer());
}

TEST_F(AppUpdatesTest, SnoozeCoversOnlyTheDismissedRelease) {
  updates->start();
  clock->advance(0ms);
  ASSERT_TRUE(testing::settle(updates->snooze()));
  // The build is part of the identity, so 131 is a different release from the dismissed 130, and
  // six hours later the snooze of a day is still running.
  service.text = manifestOffering("1.5.0", 131);
  clock->advance(6h);
  ASSERT_TRUE(updates->offer());
  EXPECT_EQ(updates->offer()->build, 131);
}

TEST_F(AppUpdatesTest, SnoozeOfAnotherIdentityChangesNothing) {
  runCheck(false);
  // An identity that is not the current offer's is ignored and nothing is written.
  ASSERT_TRUE(testing::settle(updates->snooze(q("direct:1.4.9:1"))));
  EXPECT_TRUE(updates->offer());
  // Uses count() because operator[] would insert the missing key.
  EXPECT_EQ(storage->values.count(QStringLiteral("updates-dismissed")), 0u);
  ASSERT_TRUE(testing::settle(updates->snooze(q("direct:1.5.0:130"))));
  EXPECT_FALSE(updates->offer());
}

TEST_F(AppUpdatesTest, UnreadableSnoozeTimeDoesNotHide) {
  // The dismissed identity matches the offer, so the unreadable time alone decides whether it is
  // hidden.
  storage->values[QStringLiteral("updates-dismissed")] = QStringLiteral("direct:1.5.0:130");
  storage->values[QStringLiteral("updates-snooze-until")] = QStringLiteral("tomorrow");
  runCheck(false);
  EXPECT_TRUE(updates->offer());
}

TEST_F(AppUpdatesTest, StorageFailuresOfSnoozeAndRecordAreIgnored) {
  storage->failWrites = true;
  runCheck(true);
  EXPECT_EQ(updates->status(), kAvailable) << "the record of the success may fail";
  // The offer is dropped from memory although the snooze cannot be stored, and the failed write
  // does not reach the caller.
  const auto snoozed = updates->snooze();
  ASSERT_TRUE(testing::settle(snoozed));
  EXPECT_FALSE(snoozed.failed());
  EXPECT_FALSE(updates->offer());
}

TEST_F(AppUpdatesTest, SlowManifestFailsAndTheNextAutomaticCheckWaitsFifteenMinutes) {
  service.hold = true;
  const auto manual = updates->check(true);
  // 19 s and 1 s more reach the 20-second limit exactly, which shows that the check does not give
  // up earlier.
  clock->advance(19s);
  EXPECT_TRUE(updates->checking());
  clock->advance(1s);
  ASSERT_TRUE(testing::settle(manual));
  EXPECT_FALSE(updates->checking());
  EXPECT_EQ(updates->status(), kFailed);
  // A failed check is not counted, unlike one that ends without an offer.
  EXPECT_EQ(updates->manualChecks(), 0);

  service.held.front().resolve(manifestOffering("1.5.0", 130));  // too late
  // Gives the late answer a chance to arrive; without it the next line would prove nothing.
  clock->advance(0ms);
  EXPECT_FALSE(updates->offer());

  service.hold = false;
  // Counted from the failure: at 14 minutes an automatic check ends without a fetch, at 15 it asks
  // again. start() was not called, so no periodic timer interferes.
  clock->advance(14min);
  runCheck(false);
  EXPECT_EQ(service.fetches, 1) << "within 15 minutes of a failure";
  clock->advance(1min);
  runCheck(false);
  EXPECT_EQ(service.fetches, 2);
  EXPECT_TRUE(updates->offer());
}

TEST_F(AppUpdatesTest, SlowInstallationReadFailsAfterEightSeconds) {
  installHeld = true;
  const auto manual = updates->check(true);
  clock->advance(7s);
  EXPECT_TRUE(updates->checking());
  clock->advance(1s);
  ASSERT_TRUE(testing::settle(manual));
  EXPECT_EQ(updates->status(), kFailed);
  // The manifest is requested after the installation is known, so a stuck read means no fetch at
  // all.
  EXPECT_EQ(service.fetches, 0);
}

TEST_F(AppUpdatesTest, BadManifestFailsManualChecksAloudAndAutomaticOnesQuietly) {
  const std::vector<QString> bad = {QStringLiteral("{\"schema\": 2, \"releases\": []}"), QStringLiteral("not json")};
  for (const QString& text : bad) {
    service.text = text;
    runCheck(true);
    EXPECT_EQ(updates->status(), kFailed) << text.toStdString();
    // Passes the wait after a failure. Otherwise the automatic check would end before it reached
    // the bad manifest.
    clock->advance(15min);
    runCheck(false);
    EXPECT_EQ(updates->status(), std::nullopt) << text.toStdString();
    clock->advance(15min);
  }
}

TEST_F(AppUpdatesTest, DisposeEndsAWaitingCheckQuietly) {
  updates->start();
  clock->advance(0ms);
  // Set after the first check succeeded, so only the check six hours later gets stuck.
  service.hold = true;
  clock->advance(6h);  // an automatic check is waiting for the manifest
  ASSERT_TRUE(updates->checking());
  const int before = notifications;
  updates->dispose();
  clock->advance(0ms);
  EXPECT_EQ(notifications, before) << "no notification after dispose";
  EXPECT_EQ(clock->activeTimers(), 0u) << "the periodic timer and the time limit are gone";
  EXPECT_FALSE(updates->checking());
  // After dispose() a check returns finished and asks nothing; the two fetches are the first check
  // and the held one.
  EXPECT_TRUE(updates->check(true).isReady());
  EXPECT_EQ(service.fetches, 2);
}

TEST(UpdateManifestFetch, ThroughTheRelayPath) {
  QString askedFor;
  int status = 200;
  // The status is captured by reference, so the loop below changes the answer without building a
  // new function.
  auto get = [&](QString path) {
    askedFor = path;
    HttpResponse response;
    response.statusCode = status;
    response.body = QByteArray("{\"schema\":1}");
    return async::ready(response);
  };
  EXPECT_EQ(testing::resultOf(fetchUpdateManifest(get)), q("{\"schema\":1}"));
  EXPECT_EQ(askedFor, q("/updates"));
  // 204 is a success code too, but it is refused like the errors.
  for (int other : {204, 404, 503}) {
    status = other;
    const auto failure = testing::failureOf<FormatError>(fetchUpdateManifest(get));
    EXPECT_EQ(failure.message(), q("update service unavailable")) << other;
  }
}

TEST(CurrentInstall, ThisPlatformFromTheBuild) {
  const UpdateInstall install = currentInstall();
  // Holds for a Linux build. The architecture depends on the machine, so it is merely required to
  // be present.
  EXPECT_EQ(install.platform, q("linux"));
  EXPECT_EQ(install.channel, q("direct"));
  EXPECT_FALSE(install.architecture.isEmpty());
  EXPECT_EQ(install.version, QString::fromLatin1(settings::kVersion));
}

}  // namespace
}  // namespace quillon
