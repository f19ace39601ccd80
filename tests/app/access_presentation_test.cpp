/*
 * Checks the rules that decide what an account may use and what the user is told about it: the
 * restriction, its message, WireGuard availability and the tariff offers. The tests are mostly
 * tables of labelled cases run against pure inputs, with the current time passed in as kNow, so
 * results do not depend on the clock. The helpers build subscriptions and usage with times
 * relative to kNow. The date texts do depend on the local zone, which must be three hours ahead of
 * UTC.
 */
#include <gtest/gtest.h>

#include "app/access_presentation.h"
#include "local_zone_fixture.h"
#include "model_cases.h"

namespace quillon {
namespace {

using testing::q;

// Times are counted in microseconds, so an hour is 3600 × 1,000,000.
constexpr int64_t kHour = 3'600'000'000;
constexpr int64_t kDay = 24 * kHour;
// Decimal gigabytes, not 2^30 bytes.
constexpr int64_t kGB = 1'000'000'000;
// The parse result is dereferenced unchecked, so the literal must stay a valid ISO 8601 time.
const DateTime kNow = *parseIso8601(QStringLiteral("2026-03-05T12:00:00Z"));

// Negative offsets lie in the past: at(-kHour) is 11:00 on the same day.
DateTime at(int64_t offsetMicros) { return DateTime{kNow.micros + offsetMicros}; }

// Builds a subscription of the service itself, marked by the quillon flag. Tests for imported ones
// take the result and clear that flag, so that nothing else explains a different outcome.
Subscription own(std::optional<QString> state, Usage usage = {}, Json capabilities = Json::object()) {
  Subscription s;
  s.id = QStringLiteral("quillon");
  s.name = QStringLiteral("Quillon");
  s.quillon = true;
  s.accessState = std::move(state);
  s.usage = usage;
  s.capabilities = std::move(capabilities);
  return s;
}

Usage traffic(int64_t used, int64_t total) {
  Usage u;
  // The download half is found by subtraction, so the two sum to used even for an odd count: 5
  // gives 2 and 3. The limit must therefore be compared with the sum, as neither half alone
  // reaches it in the 12 of 10 GB case.
  u.upload = used / 2;
  u.download = used - used / 2;
  u.total = total;
  return u;
}

// An empty subscription is passed on as a null pointer; an empty expected value means the account
// is not restricted.
struct RestrictionCase {
  const char* label;
  std::optional<Subscription> subscription;
  std::optional<QString> expected;
};

TEST(AccountRestriction, EveryAccessCase) {
  Usage exhausted = traffic(12 * kGB, 10 * kGB);
  // The counters were read at 10:00 and the reset came at 11:00, so 12 of 10 GB belongs to the
  // period before it and must not restrict the new one.
  Usage resetPassedStale = exhausted;
  resetPassedStale.resets = at(-kHour);
  resetPassedStale.updated = at(-2 * kHour);
  Usage resetPassedNoUpdate = exhausted;
  resetPassedNoUpdate.resets = at(-kHour);
  // Here the counters were read at 11:30, after the 11:00 reset, so the excess belongs to the
  // current period and counts.
  Usage resetPassedFresh = exhausted;
  resetPassedFresh.resets = at(-kHour);
  resetPassedFresh.updated = at(-kHour / 2);
  Usage resetAhead = exhausted;
  resetAhead.resets = at(kHour);
  resetAhead.updated = at(-2 * kHour);
  // Pins the boundary: a reset at exactly kNow has already happened, and counters one microsecond
  // older are out of date.
  Usage resetNow = exhausted;
  resetNow.resets = kNow;
  resetNow.updated = at(-1);
  // Blocked and over its limit at once, so either rule would restrict it if the quillon flag were
  // not looked at first.
  Subscription imported = own(QStringLiteral("blocked"), exhausted);
  imported.quillon = false;
  imported.id = QStringLiteral("other");

  // The rows also fix the precedence. A passed reset lifts exhaustion, even when the service
  // itself reported it, but it does not lift an expired state. Reaching the limit exactly counts
  // as exhausted, and a total of 0 means there is no limit.
  const std::vector<RestrictionCase> cases = {
      {"no subscription", std::nullopt, std::nullopt},
      {"imported never restricted", imported, std::nullopt},
      {"blocked", own(QStringLiteral("blocked")), QStringLiteral("blocked")},
      {"inactive", own(QStringLiteral("inactive")), QStringLiteral("inactive")},
      {"expired", own(QStringLiteral("expired")), QStringLiteral("expired")},
      {"expired beats a stale reset", own(QStringLiteral("expired"), resetPassedStale), QStringLiteral("expired")},
      {"active within limit", own(QStringLiteral("active"), traffic(3 * kGB, 10 * kGB)), std::nullopt},
      {"active, 12 of 10 GB used", own(QStringLiteral("active"), exhausted), QStringLiteral("traffic_exhausted")},
      {"active, exactly the limit", own(QStringLiteral("active"), traffic(10 * kGB, 10 * kGB)),
       QStringLiteral("traffic_exhausted")},
      {"no limit", own(QStringLiteral("active"), traffic(12 * kGB, 0)), std::nullopt},
      {"service says exhausted", own(QStringLiteral("traffic_exhausted")), QStringLiteral("traffic_exhausted")},
      {"reset passed, counters older", own(QStringLiteral("active"), resetPassedStale), std::nullopt},
      {"reset passed, never updated", own(QStringLiteral("traffic_exhausted"), resetPassedNoUpdate), std::nullopt},
      {"reset passed, counters newer", own(QStringLiteral("active"), resetPassedFresh),
       QStringLiteral("traffic_exhausted")},
      {"reset ahead", own(QStringLiteral("active"), resetAhead), QStringLiteral("traffic_exhausted")},
      {"reset exactly now, counters older", own(QStringLiteral("active"), resetNow), std::nullopt},
      {"no state", own(std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    const Subscription* s = c.subscription ? &*c.subscription : nullptr;
    EXPECT_EQ(accountRestriction(s, kNow), c.expected) << c.label;
  }
}

// The two flags matter for one restriction each: renewOnSite adds a sentence to the expired text,
// and wireGuardUsable selects the longer exhausted text. Blocked and inactive share one text, and
// their rows use opposite flags to show that neither changes it.
TEST(AccessMessage, TextsPerRestriction) {
  Usage withReset;
  withReset.resets = *parseIso8601(QStringLiteral("2026-03-05T06:07:00Z"));  // 09:07 local
  const Usage noReset;
  struct Case {
    const char* label;
    std::optional<QString> restriction;
    Usage usage;
    bool renewOnSite;
    bool wireGuardUsable;
    const char* text;
  };
  // A reset time appears in the exhausted texts alone: the expired row with withReset must not
  // mention it.
  const std::vector<Case> cases = {
      {"exhausted, WireGuard usable", QStringLiteral("traffic_exhausted"), withReset, false, true,
       "Трафик VLESS закончился. Используйте WireGuard — он остаётся доступен по вашему тарифу. Трафик WireGuard "
       "безлимитный. Следующий сброс трафика: 05.03.2026, 09:07."},
      {"exhausted", QStringLiteral("traffic_exhausted"), withReset, true, false,
       "Лимит трафика VLESS исчерпан. Следующий сброс трафика: 05.03.2026, 09:07."},
      {"exhausted, reset unknown", QStringLiteral("traffic_exhausted"), noReset, false, false,
       "Лимит трафика VLESS исчерпан. Дата следующего сброса пока недоступна. Проверьте доступ позже."},
      {"exhausted, WireGuard usable, reset unknown", QStringLiteral("traffic_exhausted"), noReset, false, true,
       "Трафик VLESS закончился. Используйте WireGuard — он остаётся доступен по вашему тарифу. Трафик WireGuard "
       "безлимитный. Дата следующего сброса пока недоступна. Проверьте доступ позже."},
      {"expired, renew on site", QStringLiteral("expired"), noReset, true, true,
       "Истёк срок тарифа Quillon. Продлить тариф можно на сайте Quillon."},
      {"expired", QStringLiteral("expired"), withReset, false, true, "Истёк срок тарифа Quillon."},
      {"blocked", QStringLiteral("blocked"), noReset, true, true,
       "Доступ Quillon приостановлен. Проверьте состояние аккаунта."},
      {"inactive", QStringLiteral("inactive"), noReset, false, false,
       "Доступ Quillon приостановлен. Проверьте состояние аккаунта."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accessMessage(c.restriction, c.usage, c.renewOnSite, c.wireGuardUsable), q(c.text)) << c.label;
}

TEST(DateTimeLabel, LocalDayMonthYearHourMinute) {
  // 06:07 UTC reads 09:07, and day, month and hour keep their leading zero. In the next check
  // 22:30:59 becomes 01:30 of the next day, with the seconds cut off rather than rounded up to
  // 01:31.
  EXPECT_EQ(dateTimeLabel(*parseIso8601(QStringLiteral("2026-03-05T06:07:00Z"))), q("05.03.2026, 09:07"));
  // Crosses midnight and the year in the local zone.
  EXPECT_EQ(dateTimeLabel(*parseIso8601(QStringLiteral("2025-12-31T22:30:59Z"))), q("01.01.2026, 01:30"));
}

// The answer has three values: true, false, and empty when the subscription says nothing usable
// about WireGuard. A maintainer must keep empty apart from false, because the tariff offers treat
// them differently.
TEST(WireGuardAvailableAt, CapabilityAndEnds) {
  // Returns its argument unchanged; the Json parameter type turns the braced pairs into an object.
  auto caps = [](Json members) { return members; };
  // The plan ended on 4 March at 12:00, but the service still reported WireGuard as available on 5
  // March at 11:00. The later report wins over the older end.
  Usage expiredYesterdayReadToday;
  expiredYesterdayReadToday.expires = at(-kDay);
  expiredYesterdayReadToday.updated = at(-kHour);
  // Read on 3 March, before the plan's end on 4 March, so the report says nothing about the time
  // after it and the end counts.
  Usage expiredYesterdayReadBefore;
  expiredYesterdayReadBefore.expires = at(-kDay);
  expiredYesterdayReadBefore.updated = at(-2 * kDay);
  // Without a read time the report cannot be shown to be newer than the end, so the end counts.
  Usage expiredNoUpdate;
  expiredNoUpdate.expires = at(-kDay);
  Usage expiresTomorrow;
  expiresTomorrow.expires = at(kDay);
  // The capability carries its end as text, so these rows also rely on toIso8601 writing what the
  // tested code can read back.
  const std::string yesterday = toUtf8(toIso8601(at(-kDay)));
  const std::string tomorrow = toUtf8(toIso8601(at(kDay)));

  Subscription imported = own(QStringLiteral("active"), {}, caps({{"wireguard_available", true}}));
  imported.quillon = false;

  struct Case {
    const char* label;
    std::optional<Subscription> subscription;
    std::optional<bool> expected;
  };
  // WireGuard's own end, when it is a readable text, replaces the plan's end in both directions:
  // yesterday beats a plan that runs until tomorrow, and tomorrow beats a plan that is over. A
  // number in its place is ignored, and a capability of the text "true" is not taken for the
  // boolean.
  const std::vector<Case> cases = {
      {"no subscription", std::nullopt, std::nullopt},
      {"imported", imported, std::nullopt},
      {"no capability", own(QStringLiteral("active")), std::nullopt},
      {"capability not boolean", own(QStringLiteral("active"), {}, caps({{"wireguard_available", "true"}})),
       std::nullopt},
      {"not available", own(QStringLiteral("active"), expiresTomorrow, caps({{"wireguard_available", false}})), false},
      {"available, no end", own(QStringLiteral("active"), {}, caps({{"wireguard_available", true}})), true},
      {"own end yesterday", own(QStringLiteral("active"), expiresTomorrow,
                                caps({{"wireguard_available", true}, {"wireguard_expires_at", yesterday}})),
       false},
      {"own end tomorrow beats the plan's past end",
       own(QStringLiteral("active"), expiredNoUpdate,
           caps({{"wireguard_available", true}, {"wireguard_expires_at", tomorrow}})),
       true},
      {"plan ends tomorrow", own(QStringLiteral("active"), expiresTomorrow, caps({{"wireguard_available", true}})),
       true},
      {"plan ended yesterday, read today",
       own(QStringLiteral("active"), expiredYesterdayReadToday, caps({{"wireguard_available", true}})), true},
      {"plan ended yesterday, read before",
       own(QStringLiteral("active"), expiredYesterdayReadBefore, caps({{"wireguard_available", true}})), false},
      {"plan ended yesterday, never read",
       own(QStringLiteral("active"), expiredNoUpdate, caps({{"wireguard_available", true}})), false},
      {"own end not a text: the plan's end counts",
       own(QStringLiteral("active"), expiredYesterdayReadBefore,
           caps({{"wireguard_available", true}, {"wireguard_expires_at", 5}})),
       false},
  };
  for (const auto& c : cases) {
    const Subscription* s = c.subscription ? &*c.subscription : nullptr;
    EXPECT_EQ(wireGuardAvailableAt(s, kNow), c.expected) << c.label;
  }
}

// Both offers depend on the restriction and on whether WireGuard is usable, where empty means
// unknown. Blocked accounts and accounts without a restriction are offered neither tariff.
TEST(TariffOffers, VlessAndWireGuard) {
  const std::optional<QString> exhausted = QStringLiteral("traffic_exhausted");
  const std::optional<QString> expired = QStringLiteral("expired");
  const std::optional<QString> blocked = QStringLiteral("blocked");
  const std::optional<QString> none;

  struct VlessCase {
    std::optional<QString> restriction;
    std::optional<bool> wireGuard;
    bool expected;
  };
  // Exhausted traffic brings the VLESS offer whatever is known of WireGuard. An expired plan
  // brings it when WireGuard is known to be gone; unknown is not enough.
  const std::vector<VlessCase> vless = {
      {exhausted, std::nullopt, true}, {exhausted, true, true},  {exhausted, false, true},
      {expired, std::nullopt, false},  {expired, true, false},   {expired, false, true},
      {blocked, false, false},         {none, false, false},
  };
  // The failure text prints WireGuard as 1, 0 or -1, with -1 for unknown.
  for (const auto& c : vless)
    EXPECT_EQ(offerVlessTariff(c.restriction, c.wireGuard), c.expected)
        << c.restriction.value_or(QStringLiteral("none")).toStdString() << " wg=" << (c.wireGuard ? *c.wireGuard : -1);

  // One plan ended at 11:00 and the other runs until 13:00, on either side of kNow.
  Usage ended;
  ended.expires = at(-kHour);
  Usage running;
  running.expires = at(kHour);
  const Subscription endedPlan = own(QStringLiteral("active"), ended);
  const Subscription runningPlan = own(QStringLiteral("active"), running);
  struct WireGuardCase {
    const char* label;
    const Subscription* subscription;
    std::optional<QString> restriction;
    std::optional<bool> wireGuard;
    bool expected;
  };
  // For an expired account the restriction decides and the plan's own end is not needed, as the
  // first row shows with a running plan. For an exhausted one the plan must also have ended. A
  // null subscription is valid input and yields no offer.
  const std::vector<WireGuardCase> wireGuard = {
      {"expired, WireGuard gone", &runningPlan, expired, false, true},
      {"expired, WireGuard unknown", &runningPlan, expired, std::nullopt, false},
      {"expired, WireGuard usable", &endedPlan, expired, true, false},
      {"exhausted and plan ended", &endedPlan, exhausted, false, true},
      {"exhausted, plan running", &runningPlan, exhausted, false, false},
      {"exhausted, no subscription", nullptr, exhausted, false, false},
      {"blocked", &endedPlan, blocked, false, false},
      {"no restriction", &endedPlan, none, false, false},
  };
  for (const auto& c : wireGuard)
    EXPECT_EQ(offerWireGuardTariff(c.subscription, c.restriction, c.wireGuard, kNow), c.expected) << c.label;
}

}  // namespace
}  // namespace quillon
