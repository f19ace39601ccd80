/*
 * Builds an update checker whose install data, manifest, storage and timers all live in the test
 * process, so a test decides what is published and when time moves. The callbacks read the
 * manifest and storage members when they are called, so assigning manifest changes what the next
 * check sees. A derived fixture runs this SetUp first, because its own objects need the checker
 * created there.
 */
#pragma once
// A checker over a manifest the test changes, storage in memory and a fake clock.

#include <gtest/gtest.h>

#include "app/app_updates.h"
#include "app/model/json.h"
#include "fake_scheduler.h"
#include "memory_storage.h"
#include "quillon/build_settings.h"
#include "wait.h"

namespace quillon::testing {

inline const UpdateInstall kLinuxInstall{QStringLiteral("linux"), QStringLiteral("direct"), QStringLiteral("x86_64"),
                                         QStringLiteral("1.4.2"), 118};

inline QString manifestWith(const char* version, int64_t build, const char* channel = "direct") {
  const std::string url = "https://" + std::string(settings::kServiceHost) + "/downloads/linux/quillon.deb";
  const Json release{{"platform", "linux"}, {"channel", channel}, {"architecture", "x86_64"},
                     {"version", version},  {"build", build},     {"url", url}};
  return fromUtf8(Json{{"schema", 1}, {"releases", Json::array({release})}}.dump());
}

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    updates = AppUpdates::create([] { return async::ready(kLinuxInstall); }, [this] { return async::ready(manifest); },
                                 [this](QString key) { return storage->read(std::move(key)); },
                                 [this](QString key, QString value) { return storage->write(std::move(key), std::move(value)); },
                                 clock);
  }
  void TearDown() override { updates->dispose(); }

  void runCheck(bool manual) {
    const auto done = updates->check(manual);
    // A zero advance runs what is already due on the fake clock without moving the time. The one
    // after settling is for work that the finished check scheduled, such as showing a prompt.
    clock->advance(std::chrono::milliseconds(0));
    ASSERT_TRUE(settle(done));
    clock->advance(std::chrono::milliseconds(0));
  }

  std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  // Newer than the installed 1.4.2 (118), so a check yields an offer unless a test replaces this.
  QString manifest = manifestWith("1.5.0", 130);
  std::shared_ptr<AppUpdates> updates;
};

}  // namespace quillon::testing
