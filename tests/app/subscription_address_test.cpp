/*
 * Pins down which addresses count as the service's own subscription, how connect links turn into
 * such an address, and how the usage header becomes a Usage. The two address functions are driven
 * by tables that pair an input with an optional result, where nullopt means refused. The host is
 * taken from the build settings, so the tables hold for whichever host is built in.
 */
#include <gtest/gtest.h>

#include "app/model/usage.h"
#include "app/services/subscription_address.h"
#include "model_cases.h"
#include "quillon/build_settings.h"

namespace quillon {
namespace {

using testing::q;

const QString host = QString::fromLatin1(settings::kServiceHost);
const QString id = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// Derived from id, which must stay above it: constants in one file are initialised in the order
// they are defined.
const QString upperId = id.toUpper();

QString own(const QString& rest) { return QStringLiteral("https://") + host + rest; }

TEST(OwnSubscriptionId, RecognisesOnlyTheServicesOwnAddresses) {
  // Upper case in the id or host is accepted, and the id comes back in lower case. The query must
  // be absent or exactly one format=json; a repeated or additional parameter refuses the address.
  // Port 443 may be written out, 8443 may not.
  const std::vector<std::pair<QString, std::optional<QString>>> cases = {
      {own("/sub/" + id), id},
      {own("/sub/" + upperId), id},
      {own("/sub/" + id + "?format=json"), id},
      {own(":443/sub/" + id), id},
      {QStringLiteral("https://") + host.toUpper() + "/sub/" + id, id},
      {own("/sub/" + id + "?format=json&format=json"), std::nullopt},
      {own("/sub/" + id + "?format=yaml"), std::nullopt},
      {own("/sub/" + id + "?format=json&x=1"), std::nullopt},
      {own(":8443/sub/" + id), std::nullopt},
      {own("/sub/" + id + "#f"), std::nullopt},
      {own("/sub/" + id + "/"), std::nullopt},
      {own("/sub/not-a-uuid"), std::nullopt},
      {own("/other/" + id), std::nullopt},
      {QStringLiteral("https://user@") + host + "/sub/" + id, std::nullopt},
      {QStringLiteral("http://") + host + "/sub/" + id, std::nullopt},
      {QStringLiteral("https://example.com/sub/") + id, std::nullopt},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(ownSubscriptionId(uri), expected) << uri.toStdString();
}

TEST(SubscriptionFromConnectLink, BothFormsLeadToTheOwnJsonAddress) {
  const QString address = own("/sub/" + id + "?format=json");
  // The web form drops a query such as ?utm=x, while the quillon: form refuses any of the shown
  // extras: query, further path or fragment. Unlike a subscription address, a web connect link
  // with :443 written out is refused.
  const std::vector<std::pair<QString, std::optional<QString>>> cases = {
      {own("/connect2/" + id), address},
      {own("/connect2/" + upperId + "?utm=x"), address},
      {QStringLiteral("quillon://connect/") + upperId, address},
      {QStringLiteral("quillon://connect/") + id + "?x=1", std::nullopt},
      {QStringLiteral("quillon://connect/") + id + "/more", std::nullopt},
      {QStringLiteral("quillon://other/") + id, std::nullopt},
      {QStringLiteral("quillon://connect/") + id + "#f", std::nullopt},
      {own(":443/connect2/") + id, std::nullopt},
      {QStringLiteral("https://u@") + host + "/connect2/" + id, std::nullopt},
      {own("/connect2/") + "123", std::nullopt},
      {own("/connect2/") + id + "/x", std::nullopt},
      {QStringLiteral("https://example.com/connect2/") + id, std::nullopt},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(subscriptionFromConnectLink(uri), expected) << uri.toStdString();
  // Ties the two functions together: the address made from a connect link must itself be
  // recognised, with the same id.
  EXPECT_EQ(ownSubscriptionId(address), id);
}

TEST(UsageFromHeaders, ReadsCountersAndExpiry) {
  const DateTime now = DateTime::fromSecondsSinceEpoch(1'700'000'000);
  struct Case {
    const char* header;
    std::optional<int64_t> upload, download, total;
    std::optional<int64_t> expireSeconds;
  };
  // Keys ignore case, 0x10 is read as 16, and the later of two uploads wins, so 1 then 7 gives 7.
  // A negative or unreadable value leaves just its own field empty, and an expire of 0 or below
  // means no expiry.
  const std::vector<Case> cases = {
      {"upload=1; download=2; total=10; expire=0", 1, 2, 10, std::nullopt},
      {"Upload=5;DOWNLOAD=0x10; total=-3; expire=1735689600", 5, 16, std::nullopt, 1735689600},
      {"upload=1; upload=7; bogus; a=b=c; download=x", 7, std::nullopt, std::nullopt, std::nullopt},
      {"expire=-5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Usage u = Usage::fromHeaders({{QStringLiteral("subscription-userinfo"), q(c.header)}}, now);
    EXPECT_EQ(u.upload, c.upload) << c.header;
    EXPECT_EQ(u.download, c.download) << c.header;
    EXPECT_EQ(u.total, c.total) << c.header;
    EXPECT_EQ(u.expires, c.expireSeconds ? std::optional(DateTime::fromSecondsSinceEpoch(*c.expireSeconds)) : std::nullopt)
        << c.header;
    // The time of reading is set even when the header yields nothing, and also below, where there
    // are no headers at all.
    EXPECT_EQ(u.updated, now);
    EXPECT_FALSE(u.resets);
  }
  EXPECT_EQ(Usage::fromHeaders({}, now).updated, now);
}

}  // namespace
}  // namespace quillon
