// ClientApi's WireGuard cache on memory storage: one device session's, kept in step with the list.

#include <gtest/gtest.h>

#include "app/api/client_api.h"
#include "app/errors/errors.h"
#include "client_api_support.h"
#include "model_cases.h"
#include "wait.h"

namespace quillon {
namespace {

using testing::failureOf;
using testing::q;
using testing::resultOf;
using testing::settle;

const std::string kDevice(43, 'D');

class WireGuardCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryStorage> storage = std::make_shared<testing::MemoryStorage>();
  testing::FakeService service;
  // Built from storage and service, so it has to be declared after both.
  ClientApi api{storage, service.control()};

  void signIn(const std::string& device) {
    ASSERT_TRUE(settle(api.save(Json{{"access_token", "A"}, {"refresh_token", "R"}, {"device_id", device}})));
  }
  // Profile 5 is available with the given ownership state; profile 6 is still being prepared,
  // which makes it the one whose configuration must not stay.
  Json profiles(const char* ownership5) {
    return Json::parse(std::string(R"([{"id":5,"state":"available","ownership":{"state":")") + ownership5 +
                       R"("}},{"id":6,"state":"preparing"}])");
  }
};

TEST_F(WireGuardCacheTest, KeepsConfigurationsOfAvailableProfilesOnlyForItsOwnDevice) {
  EXPECT_FALSE(resultOf(api.wireGuardCache()));  // signed out
  signIn(kDevice);
  // Kept past the second sign-in below, where it stands for a session that has since been
  // replaced.
  const Session s = api.session();
  ASSERT_TRUE(settle(api.cacheWireGuard(s, std::nullopt, std::nullopt, profiles("free"))));
  // The last argument demands that the profile is in the cached list as available. Profile 5
  // passes because the call before stored that list.
  ASSERT_TRUE(settle(api.cacheWireGuard(s, QStringLiteral("[Interface]"), QStringLiteral("5"), std::nullopt, true)));
  // Not listed as available: not kept when the list is required, dropped with the next list.
  ASSERT_TRUE(settle(api.cacheWireGuard(s, QStringLiteral("[Interface]"), QStringLiteral("6"), std::nullopt, true)));
  std::optional<Json> cache = resultOf(api.wireGuardCache());
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)["owner"], kDevice);
  EXPECT_EQ((*cache)["configurations"], (Json{{"5", "[Interface]"}}));
  // Without that demand the write for 6 goes through. The next call brings a list in which 6 is
  // still preparing, so its entry goes, while 5 stays: its ownership is now busy but its state is
  // still available.
  ASSERT_TRUE(settle(api.cacheWireGuard(s, QStringLiteral("[Interface]"), QStringLiteral("6"), std::nullopt)));
  ASSERT_TRUE(settle(api.cacheWireGuard(s, std::nullopt, std::nullopt, profiles("busy"))));
  cache = resultOf(api.wireGuardCache());
  EXPECT_EQ((*cache)["configurations"], (Json{{"5", "[Interface]"}}));
  // A busy profile takes no fresh configuration when the list is required.
  ASSERT_TRUE(settle(api.cacheWireGuard(s, QStringLiteral("[Peer]"), QStringLiteral("5"), std::nullopt, true)));
  EXPECT_EQ((*resultOf(api.wireGuardCache()))["configurations"], (Json{{"5", "[Interface]"}}));

  // Another device's session neither reads nor inherits it.
  signIn(std::string(43, 'E'));
  // The new session has another device_id than the cache's owner, so the read gives no value and
  // does not fail.
  EXPECT_FALSE(resultOf(api.wireGuardCache()));
  // The old session's late write changes nothing.
  ASSERT_TRUE(settle(api.cacheWireGuard(s, QStringLiteral("[Interface]"), QStringLiteral("7"), std::nullopt)));
  EXPECT_FALSE(resultOf(api.wireGuardCache()));
}

TEST_F(WireGuardCacheTest, RefusesAnInvalidProfileIdOrAnOversizedConfiguration) {
  signIn(kDevice);
  const Session s = api.session();
  // An id has to be a positive decimal number without sign, leading zero or trailing characters;
  // "05" is refused although it would read as 5.
  for (const char* id : {"0", "05", "-1", "5a", ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(failureOf<FormatError>(api.cacheWireGuard(s, QStringLiteral("x"), q(id), std::nullopt)).message(),
              QStringLiteral("Некорректная конфигурация WireGuard."));
  }
  // The limit is inclusive: 65,537 characters fail here and 65,536 pass below. The letter x is one
  // byte in UTF-8, so characters and bytes agree in this test.
  EXPECT_EQ(failureOf<FormatError>(api.cacheWireGuard(s, QString(65537, u'x'), QStringLiteral("5"), std::nullopt)).message(),
            QStringLiteral("Некорректная конфигурация WireGuard."));
  EXPECT_TRUE(settle(api.cacheWireGuard(s, QString(65536, u'x'), QStringLiteral("5"), std::nullopt)));
}

TEST_F(WireGuardCacheTest, AStoredCacheThatDoesNotDecodeReadsAsNone) {
  signIn(kDevice);
  // Written after signing in, so the session is valid and the cached text is the one thing wrong.
  // The read must then give no value and not a failed future.
  storage->values[QStringLiteral("wireguard-account-v1")] = QStringLiteral("not json");
  EXPECT_FALSE(resultOf(api.wireGuardCache()));
}

}  // namespace
}  // namespace quillon
