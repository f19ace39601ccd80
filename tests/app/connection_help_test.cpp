/*
 * Checks the advice shown when a connection fails: the probe result for each server, the server
 * recommended for a kind of network, and the texts made from both. Small builders assemble account
 * JSON, which connectionProbes turns into a map from server link to probe;
 * ConnectionHelp::forNetwork works on a list of nodes and a capabilities object. The results are
 * compared as data first, and their message texts are tested separately on values built by hand.
 * Time is passed in as a fixed moment, so ages are exact, while the clock time in the probe text
 * depends on the local zone.
 */
#include <gtest/gtest.h>

#include "app/connection_help.h"
#include "local_zone_fixture.h"
#include "model_cases.h"

namespace quillon {
namespace {

using testing::q;

// A minute in microseconds, the unit of DateTime::micros. The type has to be 64 bits wide: 36
// minutes are 2,160,000,000, more than a signed 32-bit integer holds.
constexpr int64_t kMinute = 60'000'000;
const DateTime kNow = *parseIso8601(QStringLiteral("2026-03-05T12:00:00Z"));

// Writes the moment at an offset from kNow as text; negative offsets lie in the past. With -34
// minutes the result stands for 11:26 UTC.
std::string isoAt(int64_t offsetMicros) { return toUtf8(toIso8601(DateTime{kNow.micros + offsetMicros})); }

// Both members are taken as plain Json, so a test can put null or an object where a list belongs.
Json account(Json servers, Json diagnostics) {
  return Json{{"servers", std::move(servers)}, {"connection_diagnostics", std::move(diagnostics)}};
}

Json server(Json id, Json uri) { return Json{{"id", std::move(id)}, {"uri", std::move(uri)}}; }

// The id is Json as well, because ids may be texts, numbers or null, and matching has to cope with
// all three.
Json entry(Json id, Json checkedAt, Json status) {
  return Json{{"server_id", std::move(id)}, {"checked_at", std::move(checkedAt)}, {"status", std::move(status)}};
}

struct ProbeCase {
  const char* label;
  Json checkedAt;
  Json status;
  QString expectedStatus;
  // Whether the probe still carries its time. This is separate from the status: an unknown word
  // with a fresh time loses the status and keeps the time.
  bool keepsTime;
};

TEST(ConnectionProbes, FreshnessAndStatus) {
  // Age is limited to 35 minutes inclusive: a check at 11:25 still counts and one at 11:24 does
  // not. A clock slightly ahead is tolerated, so 59 seconds in the future passes and two minutes
  // does not. A time that is out of range, missing, unreadable or not a text removes both the time
  // and the status, even when the status is "ok".
  const std::vector<ProbeCase> cases = {
      {"ok 34 minutes ago", isoAt(-34 * kMinute), "ok", QStringLiteral("ok"), true},
      {"ok exactly 35 minutes ago", isoAt(-35 * kMinute), "ok", QStringLiteral("ok"), true},
      {"ok 36 minutes ago", isoAt(-36 * kMinute), "ok", QStringLiteral("unknown"), false},
      {"degraded just now", isoAt(0), "degraded", QStringLiteral("degraded"), true},
      {"probe_failed 59 seconds ahead", isoAt(59'000'000), "probe_failed", QStringLiteral("probe_failed"), true},
      {"two minutes in the future", isoAt(2 * kMinute), "ok", QStringLiteral("unknown"), false},
      {"unknown status with a fresh time", isoAt(-kMinute), "slow", QStringLiteral("unknown"), true},
      {"status not a text", isoAt(-kMinute), 1, QStringLiteral("unknown"), true},
      {"no time", nullptr, "ok", QStringLiteral("unknown"), false},
      {"unreadable time", "yesterday", "ok", QStringLiteral("unknown"), false},
      {"time as a number", 1772712000, "ok", QStringLiteral("unknown"), false},
  };
  for (const auto& c : cases) {
    const auto probes =
        connectionProbes(account(Json::array({server("s1", "vless://a")}), Json::array({entry("s1", c.checkedAt, c.status)})), kNow);
    // Even an unusable check leaves an entry in the map, with status unknown. The assertion also
    // guards the at() below, which would throw for a missing key.
    ASSERT_EQ(probes.count(QStringLiteral("vless://a")), 1u) << c.label;
    const ConnectionProbe& probe = probes.at(QStringLiteral("vless://a"));
    EXPECT_EQ(probe.status, c.expectedStatus) << c.label;
    EXPECT_EQ(probe.checkedAt.has_value(), c.keepsTime) << c.label;
  }
}

TEST(ConnectionProbes, WhichServersGetAProbe) {
  // Seven elements, of which two may yield a probe. "none" has no diagnostics entry, "nouri" has
  // no link to serve as the key, and the element that is not an object must be skipped without an
  // error.
  const Json servers = Json::array({server("one", "vless://one"), server(7, "vless://seven"), server("two", "vless://two"),
                                    server("none", "vless://none"), server("nouri", nullptr), "not an object",
                                    server(nullptr, "vless://null-id")});
  // "two" is listed twice, so it is unclear which check holds and neither is used. The entry with
  // a null id must not pair up with the server whose id is null, and the bare number is skipped.
  const Json diagnostics = Json::array({entry("one", isoAt(-kMinute), "ok"), entry(7, isoAt(-kMinute), "degraded"),
                                        entry("two", isoAt(-kMinute), "ok"), entry("two", isoAt(-kMinute), "ok"),
                                        entry("nouri", isoAt(-kMinute), "ok"), entry(nullptr, isoAt(0), "ok"), 42});
  const auto probes = connectionProbes(account(servers, diagnostics), kNow);
  EXPECT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes.count(QStringLiteral("vless://one")), 1u);
  ASSERT_EQ(probes.count(QStringLiteral("vless://seven")), 1u) << "numeric ids match numeric ids";
  EXPECT_EQ(probes.at(QStringLiteral("vless://seven")).status, QStringLiteral("degraded"));
  EXPECT_EQ(probes.count(QStringLiteral("vless://two")), 0u) << "two entries: no probe";
  EXPECT_EQ(probes.count(QStringLiteral("vless://none")), 0u);
  EXPECT_EQ(probes.count(QStringLiteral("vless://null-id")), 0u);
}

TEST(ConnectionProbes, LaterServerWithSameLinkWins) {
  // The ids differ and each has its own entry, so both servers qualify, but they share one link
  // and the map has one place for it. The result of b, last in both lists, replaces that of a.
  const Json servers = Json::array({server("a", "vless://same"), server("b", "vless://same")});
  const Json diagnostics = Json::array({entry("a", isoAt(-kMinute), "ok"), entry("b", isoAt(-kMinute), "degraded")});
  const auto probes = connectionProbes(account(servers, diagnostics), kNow);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes.begin()->second.status, QStringLiteral("degraded"));
}

TEST(ConnectionProbes, MembersNotListsGiveNothing) {
  // A valid entry and a valid server, so an empty result can only be due to the one member that
  // each call below breaks.
  const Json ok = Json::array({entry("a", isoAt(0), "ok")});
  const Json servers = Json::array({server("a", "vless://a")});
  // In turn: diagnostics as an object, servers as null, diagnostics absent, and an account that is
  // itself a list. Each gives an empty map and no exception.
  EXPECT_TRUE(connectionProbes(account(servers, Json::object()), kNow).empty());
  EXPECT_TRUE(connectionProbes(account(nullptr, ok), kNow).empty());
  EXPECT_TRUE(connectionProbes(Json{{"servers", servers}}, kNow).empty());
  EXPECT_TRUE(connectionProbes(Json::array(), kNow).empty());
}

TEST(ConnectionProbeMessage, TextPerStatus) {
  // The text shows local time, so 06:07 UTC turns into 09:07 only in a zone three hours ahead of
  // UTC. In another zone the first three rows would fail.
  const DateTime checked = *parseIso8601(QStringLiteral("2026-03-05T06:07:00Z"));  // 09:07 local
  struct Case {
    ConnectionProbe probe;
    const char* text;
  };
  // The last row has a good status and no time. It must read like an unknown status, since the
  // text for "ok" cannot be written without a time.
  const std::vector<Case> cases = {
      {{QStringLiteral("ok"), checked},
       "Независимая проверка выбранного сервера прошла в 09:07. Это не исключает ограничения вашей сети."},
      {{QStringLiteral("degraded"), checked},
       "Независимая проверка в 09:07 показала низкую скорость выбранного сервера. Попробуйте другой доступный "
       "сервер."},
      {{QStringLiteral("probe_failed"), checked},
       "Независимая проверка выбранного сервера в 09:07 не прошла. Это не связано с остатком трафика. Попробуйте "
       "другой доступный сервер."},
      {{QStringLiteral("unknown"), checked}, "Свежего достоверного замера выбранного сервера пока нет."},
      {{QStringLiteral("ok"), std::nullopt}, "Свежего достоверного замера выбранного сервера пока нет."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.probe.message(), q(c.text)) << c.probe.status.toStdString();
}

TEST(HelpNetworkLabels, InOrder) {
  // An assertion and not an expectation, because the lines below index up to 2.
  ASSERT_EQ(kHelpNetworks.size(), 3u);
  EXPECT_EQ(label(kHelpNetworks[0]), q("Мобильный интернет: Мегафон / Yota"));
  EXPECT_EQ(label(kHelpNetworks[1]), q("Мобильный интернет: другой оператор"));
  EXPECT_EQ(label(kHelpNetworks[2]), q("Wi-Fi или не знаю"));
}

// Gives all nodes the same link, so a match can only come from the name. The position in the list
// is the index that the tests expect.
std::vector<Node> named(std::initializer_list<const char*> names) {
  std::vector<Node> nodes;
  for (const char* n : names) nodes.emplace_back(QStringLiteral("vless://x"), q(n));
  return nodes;
}

// Builds a result directly, including combinations such as a listed server that is also excluded,
// so the message can be tested without the matching.
ConnectionHelp helpOf(std::optional<QString> name, std::optional<int> index, bool excluded) {
  ConnectionHelp help;
  help.serverName = std::move(name);
  help.index = index;
  help.excluded = excluded;
  return help;
}

struct HelpCase {
  const char* label;
  HelpNetwork network;
  std::vector<Node> servers;
  Json capabilities;
  // Empty braces mean no recommendation at all: no name, no index, not excluded.
  ConnectionHelp expected;
};

TEST(ConnectionHelpForNetwork, RecommendationMatchAndExclusion) {
  // These are the spellings the result must carry, whatever the list says. A node named
  // "бс-МЕГАФОН  yota" matches, yet the help still names "БС Мегафон Yota".
  const QString megafon = q("БС Мегафон Yota");
  const QString full = q("БС полный");
  // Names match regardless of case, hyphens, repeated spaces and surrounding punctuation, and a
  // trailing "на мобильном" is accepted, but a trailing "2" makes another server. Two matches give
  // no index, since choosing one would be a guess. Exclusion needs the boolean false under the key
  // of the chosen network: the text "false", a missing key or a null object does not exclude.
  // Index and exclusion are found independently, so "full excluded" expects both index 0 and true.
  const std::vector<HelpCase> cases = {
      {"wifi", HelpNetwork::wifiOrUnknown, named({"БС Мегафон Yota"}), Json{{"bs_megafon_yota", false}}, {}},
      {"exact name", HelpNetwork::megafonYota, named({"Германия", "БС Мегафон Yota"}), Json::object(),
       {megafon, 1, false}},
      {"case, hyphen and doubled space", HelpNetwork::megafonYota, named({"бс-МЕГАФОН  yota"}), Json::object(),
       {megafon, 0, false}},
      {"on mobile suffix", HelpNetwork::megafonYota, named({"Нидерланды", "бс мегафон yota на мобильном"}),
       Json::object(), {megafon, 1, false}},
      {"punctuation around", HelpNetwork::otherMobile, named({" «БС полный»! "}), Json::object(), {full, 0, false}},
      {"both forms: ambiguous", HelpNetwork::megafonYota, named({"БС Мегафон Yota", "бс мегафон yota на мобильном"}),
       Json::object(), {megafon, std::nullopt, false}},
      {"other server only", HelpNetwork::megafonYota, named({"БС полный", "БС Мегафон Yota 2"}), Json::object(),
       {megafon, std::nullopt, false}},
      {"excluded by plan", HelpNetwork::megafonYota, named({}), Json{{"bs_megafon_yota", false}, {"bs_full", true}},
       {megafon, std::nullopt, true}},
      {"the other capability does not exclude", HelpNetwork::megafonYota, named({}), Json{{"bs_full", false}},
       {megafon, std::nullopt, false}},
      {"full excluded", HelpNetwork::otherMobile, named({"БС полный"}), Json{{"bs_full", false}}, {full, 0, true}},
      {"capability true", HelpNetwork::otherMobile, named({}), Json{{"bs_full", true}}, {full, std::nullopt, false}},
      {"capability not boolean", HelpNetwork::otherMobile, named({}), Json{{"bs_full", "false"}},
       {full, std::nullopt, false}},
      {"capabilities not an object", HelpNetwork::otherMobile, named({}), nullptr, {full, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    const ConnectionHelp help = ConnectionHelp::forNetwork(c.network, c.servers, c.capabilities);
    EXPECT_EQ(help.serverName, c.expected.serverName) << c.label;
    EXPECT_EQ(help.index, c.expected.index) << c.label;
    EXPECT_EQ(help.excluded, c.expected.excluded) << c.label;
  }
}

TEST(ConnectionHelpMessage, EveryCase) {
  // The shared opening of the texts that recommend a server. This piece and the next end in a
  // space, and the endings added to them begin with one, so two spaces are expected at that join.
  const std::string p =
      "Доступ к аккаунту проверен: тариф действует, трафик есть. Это не подтверждает исправность выбранного "
      "VPN-сервера. ";
  const std::string r =
      "В мобильной сети возможны ограничения по белым спискам. Попробуйте «БС Мегафон Yota». Это рекомендация, а не "
      "подтверждённая причина сбоя. ";
  // Taken from the constant, so the expected texts follow a change of the address.
  const std::string support = kSupportAddress;
  struct Case {
    const char* label;
    ConnectionHelp help;
    std::string text;
  };
  // The order of the checks shows here: no name comes first, then a found index, then exclusion.
  // The third row sets index 0 and excluded together and expects the text for a listed server,
  // which also proves that position 0 counts as found.
  const std::vector<Case> cases = {
      {"no recommendation", ConnectionHelp{},
       "Доступ к аккаунту проверен: тариф действует, трафик есть. Это не подтверждает исправность выбранного "
       "VPN-сервера. Попробуйте другой доступный сервер или другую сеть. Если в другой сети всё работает, возможны "
       "ограничения провайдера. Если не работает ни один сервер в разных сетях, обратитесь в поддержку: " +
           support + "."},
      {"in the list", helpOf(q("БС Мегафон Yota"), 2, false), p + r + " Этот сервер уже доступен в вашем аккаунте."},
      {"in the list wins over excluded", helpOf(q("БС Мегафон Yota"), 0, true),
       p + r + " Этот сервер уже доступен в вашем аккаунте."},
      {"missing, included", helpOf(q("БС Мегафон Yota"), std::nullopt, false),
       p + r +
           " Сервер сейчас отсутствует в списке подключений. Это может быть временная недоступность. Обратитесь в "
           "поддержку: " +
           support + "."},
      {"missing, excluded", helpOf(q("БС Мегафон Yota"), std::nullopt, true),
       p + r +
           " Этот тип подключения не включён в доступ вашего аккаунта. На сайте выберите тариф, в который входит «БС "
           "Мегафон Yota». Тариф открывает доступ к серверу, но не гарантирует устранение любого сбоя сети."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.help.message(), QString::fromStdString(c.text)) << c.label;

  // Ties the two halves together: the help built for this network must read exactly like a default
  // one. It relies on the first row staying the one without a recommendation.
  const ConnectionHelp wifi = ConnectionHelp::forNetwork(HelpNetwork::wifiOrUnknown, {}, Json::object());
  EXPECT_EQ(wifi.message(), QString::fromStdString(cases[0].text));
}

TEST(ConnectionNetworkMessage, ReasonCodes) {
  // Seven codes share five texts, because two pairs of codes call for the same advice.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"no_network", "Нет внешнего интернета. Подключимся автоматически, когда сеть появится."},
      {"network_suspended", "Нет внешнего интернета. Подключимся автоматически, когда сеть появится."},
      {"network_unverified", "Не удалось подтвердить доступ в интернет. Проверяем сеть и выбранный VPN."},
      {"dns_failure", "Не удалось подтвердить доступ в интернет. Проверяем сеть и выбранный VPN."},
      {"tunnel_not_ready", "VPN запущен, но передача данных ещё не подтверждена. Восстанавливаем соединение."},
      {"vpn_unreachable", "Не удалось подключиться к выбранному VPN из этой сети. Пробуем снова автоматически."},
      {"control_service_unavailable", "Сервис Quillon временно недоступен. Сохранённая подписка остаётся доступна."},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(connectionNetworkMessage(q(reason)), q(text)) << reason;
  // Codes are compared exactly. Capitals or a trailing space make an unknown code, which gives no
  // text at all instead of a general one.
  for (const char* other : {"", "offline", "NO_NETWORK", "no_network "})
    EXPECT_EQ(connectionNetworkMessage(q(other)), std::nullopt) << other;
}

}  // namespace
}  // namespace quillon
