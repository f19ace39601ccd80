/*
 * Checks how a manifest of releases becomes at most one update offer for an installed build. Small
 * helpers build release entries and wrap them in a manifest text, which goes to chooseUpdate
 * together with the installation, and tables of labelled cases compare the result. The rules for
 * versions and for download addresses are also checked on their own. A malformed entry is skipped
 * while a malformed manifest raises a format error, and separate tables keep these two outcomes
 * apart. The closing tests cover the texts of an offer and the reading of the build's own version
 * and number.
 */
#include <gtest/gtest.h>

#include "app/app_updates.h"
#include "app/app_version.h"
#include "app/model/json.h"
#include "model_cases.h"
#include "quillon/build_settings.h"

namespace quillon {
namespace {

using testing::formatMessage;
using testing::q;

const QString kHost = QString::fromLatin1(settings::kServiceHost);
// The baseline for the manifest cases: a release has to be ahead of 1.4.2 build 118 to be offered.
const UpdateInstall kWindows{QStringLiteral("windows"), QStringLiteral("direct"), QStringLiteral("x86_64"),
                             QStringLiteral("1.4.2"), 118};

QString download(const QString& file) { return QStringLiteral("https://") + kHost + "/downloads/windows/" + file; }

TEST(CompareUpdateVersion, NumbersLeftToRight) {
  // The result is compared exactly, so it must be 1, 0 or -1 and not just any number of the right
  // sign. As text "1.4.10" sorts before "1.4.9"; as numbers 10 beats 9, hence 1. A leading zero
  // changes nothing: "01.4.2" equals "1.4.2".
  const std::vector<std::tuple<const char*, const char*, int>> cases = {
      {"1.4.10", "1.4.9", 1}, {"1.4.9", "1.4.10", -1}, {"1.4.2", "1.4.2", 0},      {"2.0.0", "1.99.99", 1},
      {"0.1.0", "0.1.0", 0},  {"1.5.0", "1.4.99", 1},  {"01.4.2", "1.4.2", 0},     {"999999.0.0", "999998.9.9", 1},
  };
  for (const auto& [a, b, sign] : cases) EXPECT_EQ(compareUpdateVersion(q(a), q(b)), sign) << a << " vs " << b;
}

TEST(CompareUpdateVersion, RejectsOtherForms) {
  // The accepted form is three plain numbers. Six digits in a part pass in the test above
  // (999999), seven fail here. The trailing newline is listed because a regular expression ending
  // in "$" can match just before it, and the full-width digit because it counts as a digit in
  // Unicode.
  for (const char* bad : {"1.4", "1.4.2.1", "1.4.1234567", "v1.4.2", "1.4.2\n", "1.4.2 ", "1..2", "", "1.4.-2",
                          "１.4.2", "1.4.2-beta"}) {
    // The bad text is tried on both sides against a valid one, so a check of just one argument
    // would be noticed.
    EXPECT_EQ(formatMessage([&] { compareUpdateVersion(q(bad), q("1.0.0")); }), q("version")) << bad;
    EXPECT_EQ(formatMessage([&] { compareUpdateVersion(q("1.0.0"), q(bad)); }), q("version")) << bad;
  }
}

TEST(UpdateUrl, OnlyInstallersOnTheServiceHost) {
  const UpdateInstall linux{QStringLiteral("linux"), QStringLiteral("direct"), QStringLiteral("x86_64"),
                            QStringLiteral("1.4.2"), 118};
  // The installation is held by reference, so it must outlive the table; kWindows and the local
  // linux both do.
  struct Case {
    const char* label;
    QString url;
    const UpdateInstall& install;
    bool accepted;
  };
  // Unlike download(), this stops at the host, so a case can leave the platform's folder.
  const QString base = QStringLiteral("https://") + kHost;
  // The encoded cases matter because they change meaning once decoded: "a%2F..%2Fb.exe" becomes
  // "a/../b.exe" and "%2E%2E" becomes "..", which would climb out of the platform's folder. The
  // extension depends on the platform too: ".exe" passes for windows but is refused in the linux
  // folder, where ".deb" passes.
  const std::vector<Case> cases = {
      {"installer", download("Quillon-1.5.0.exe"), kWindows, true},
      {"nested folder", download("1.5.0/Quillon.exe"), kWindows, true},
      {"explicit port 443", "https://" + kHost + ":443/downloads/windows/Quillon.exe", kWindows, true},
      {"upper-case host", "https://" + kHost.toUpper() + "/downloads/windows/Quillon.exe", kWindows, true},
      {"query", download("Quillon.exe?x=1"), kWindows, false},
      {"empty query", download("Quillon.exe?"), kWindows, false},
      {"fragment", download("Quillon.exe#top"), kWindows, false},
      {"other host", QStringLiteral("https://downloads.example.org/downloads/windows/Quillon.exe"), kWindows, false},
      {"host as suffix", "https://evil" + kHost + "/downloads/windows/Quillon.exe", kWindows, false},
      {"port 8443", "https://" + kHost + ":8443/downloads/windows/Quillon.exe", kWindows, false},
      {"user part", "https://user@" + kHost + "/downloads/windows/Quillon.exe", kWindows, false},
      {"plain http", "http://" + kHost + "/downloads/windows/Quillon.exe", kWindows, false},
      {"encoded slash", download("a%2F..%2Fb.exe"), kWindows, false},
      {"encoded backslash", download("a%5Cb.exe"), kWindows, false},
      {"dot-dot", base + "/downloads/windows/../../secret/Quillon.exe", kWindows, false},
      {"encoded dot-dot", base + "/downloads/windows/%2E%2E/Quillon.exe", kWindows, false},
      {"bad escape", download("Quillon%zz.exe"), kWindows, false},
      {"other extension", download("Quillon.msi"), kWindows, false},
      {"extension in upper case", download("Quillon.EXE"), kWindows, false},
      {"other platform folder", base + "/downloads/linux/Quillon.exe", kWindows, false},
      {"outside downloads", base + "/files/windows/Quillon.exe", kWindows, false},
      {"not a URI", QStringLiteral("https://[::1/downloads/windows/Quillon.exe"), kWindows, false},
      {"Debian package for this platform", base + "/downloads/linux/quillon_1.5.0_amd64.deb", linux, true},
      {"Windows installer for this platform", base + "/downloads/linux/Quillon.exe", linux, false},
  };
  for (const auto& c : cases) {
    const std::optional<QString> url = updateUrl(c.url, c.install);
    EXPECT_EQ(url.has_value(), c.accepted) << c.label;
    // EXPECT_EQ does not stop the test, so the value is read only if there is one. An accepted
    // address must come back as it was written: ":443" and an upper-case host are not normalised
    // away.
    if (url) {
      EXPECT_EQ(*url, c.url) << c.label;
    }
  }
  // The folder in the address matches the platform's name, yet a platform without a known
  // installer type gets no address at all.
  const UpdateInstall unknown{QStringLiteral("plan9"), QStringLiteral("direct"), QStringLiteral("x86_64"),
                              QStringLiteral("1.4.2"), 1};
  EXPECT_EQ(updateUrl(base + "/downloads/plan9/Quillon.exe", unknown), std::nullopt);
}

// Platform, channel and architecture match kWindows, so a case differs from a good release only in
// what it passes or replaces. The build is a Json value rather than an integer so that cases can
// pass 130.5 or "130".
Json release(const char* version, Json build, QString url = download("Quillon.exe")) {
  return Json{{"platform", "windows"}, {"channel", "direct"}, {"architecture", "x86_64"},
              {"version", version},    {"build", std::move(build)}, {"url", toUtf8(url)}};
}

// The object is taken by value, so the change goes into a copy that is returned and the calls can
// be nested inside a case.
Json with(Json object, const char* key, Json value) {
  object[key] = std::move(value);
  return object;
}

// The text starts directly with the opening brace; the size checks in BadManifests rely on this
// when they insert spaces at index 1.
QString manifest(Json releases) { return fromUtf8(Json{{"schema", 1}, {"releases", std::move(releases)}}.dump()); }

struct ChoiceCase {
  const char* label;
  Json releases;
  std::optional<UpdateOffer> expected;
};

TEST(ChooseUpdate, OfferForTheInstalledBuild) {
  const QString a = download("a.exe");
  const QString b = download("b.exe");
  auto offer = [](const char* version, int64_t build, QString url) {
    return UpdateOffer{q(version), QStringLiteral("direct"), build, std::move(url)};
  };
  // The version decides first and the build breaks ties: 1.4.1 build 500 loses to the installed
  // 1.4.2 build 118, and 1.5.0 build 130 stays ahead of 1.4.9 build 200. Between full equals the
  // earlier entry is kept. An entry that is malformed or meant for another installation drops out
  // alone, so 1.6.0 is still found between two unusable neighbours.
  const std::vector<ChoiceCase> cases = {
      {"same build is no offer", Json::array({release("1.4.2", 118)}), std::nullopt},
      {"older build is no offer", Json::array({release("1.4.2", 117)}), std::nullopt},
      {"newer build of the same version", Json::array({release("1.4.2", 120, a)}), offer("1.4.2", 120, a)},
      {"older version with a higher build", Json::array({release("1.4.1", 500)}), std::nullopt},
      {"numbers, not text", Json::array({release("1.4.9", 1, a), release("1.4.10", 1, b)}), offer("1.4.10", 1, b)},
      {"best stays when a worse one follows", Json::array({release("1.5.0", 130, a), release("1.4.9", 200, b)}),
       offer("1.5.0", 130, a)},
      {"higher build of the best version wins", Json::array({release("1.5.0", 130, a), release("1.5.0", 131, b)}),
       offer("1.5.0", 131, b)},
      {"an equal release does not replace", Json::array({release("1.5.0", 130, a), release("1.5.0", 130, b)}),
       offer("1.5.0", 130, a)},
      {"four parts", Json::array({release("1.5.0.1", 130)}), std::nullopt},
      {"seven digits", Json::array({release("1.5.1234567", 130)}), std::nullopt},
      {"other platform", Json::array({with(release("1.5.0", 130), "platform", "linux")}), std::nullopt},
      {"other channel", Json::array({with(release("1.5.0", 130), "channel", "play")}), std::nullopt},
      {"other architecture", Json::array({with(release("1.5.0", 130), "architecture", "arm64")}), std::nullopt},
      {"build zero", Json::array({release("1.5.0", 0)}), std::nullopt},
      {"build negative", Json::array({release("1.5.0", -4)}), std::nullopt},
      {"build not an integer", Json::array({release("1.5.0", 130.5)}), std::nullopt},
      {"build as text", Json::array({release("1.5.0", "130")}), std::nullopt},
      {"url not a text", Json::array({with(release("1.5.0", 130), "url", 5)}), std::nullopt},
      {"url refused", Json::array({release("1.5.0", 130, download("Quillon.exe?x=1"))}), std::nullopt},
      {"version not a text", Json::array({with(release("1.5.0", 130), "version", 150)}), std::nullopt},
      {"not an object", Json::array({"1.5.0", nullptr, 7}), std::nullopt},
      {"bad ones around a good one",
       Json::array({release("9.9.9.9", 1), release("1.6.0", 140, a), with(release("2.0.0", 1), "architecture", "arm64")}),
       offer("1.6.0", 140, a)},
      {"nothing on offer", Json::array(), std::nullopt},
  };
  // Whole offers are compared, address included. For two equal releases the address is the one
  // thing that tells which entry was chosen.
  for (const auto& c : cases) EXPECT_EQ(chooseUpdate(manifest(c.releases), kWindows), c.expected) << c.label;
}

TEST(ChooseUpdate, InstalledVersionUnreadableOffersNothing) {
  UpdateInstall odd = kWindows;
  // "dev" is not three numbers, so comparing it would raise a format error. The expected result is
  // no offer instead of that error, even with 9.0.0 in the list.
  odd.version = QStringLiteral("dev");
  EXPECT_EQ(chooseUpdate(manifest(Json::array({release("9.0.0", 1)})), odd), std::nullopt);
}

TEST(ChooseUpdate, BadManifests) {
  // These entries are well formed but older than the installed version, so a full list of 100 is
  // read and still yields no offer.
  Json hundred = Json::array();
  for (int i = 0; i < 100; ++i) hundred.push_back(release("1.0.0", 1));
  // Copied before the push, so the first list stays at exactly 100 entries for the check of the
  // limit below.
  Json hundredAndOne = hundred;
  hundredAndOne.push_back(release("1.5.0", 130));
  // These faults lie in the frame around the releases, so the whole text is refused, unlike a
  // single bad entry.
  const std::vector<std::pair<const char*, QString>> bad = {
      {"not JSON", QStringLiteral("{\"schema\": 1,")},
      {"a list", QStringLiteral("[]")},
      {"schema 2", fromUtf8(Json{{"schema", 2}, {"releases", Json::array()}}.dump())},
      {"schema as text", fromUtf8(Json{{"schema", "1"}, {"releases", Json::array()}}.dump())},
      {"no schema", fromUtf8(Json{{"releases", Json::array()}}.dump())},
      {"releases not a list", fromUtf8(Json{{"schema", 1}, {"releases", Json::object()}}.dump())},
      {"no releases", fromUtf8(Json{{"schema", 1}}.dump())},
      {"101 releases", manifest(hundredAndOne)},
      {"empty text", QString()},
  };
  for (const auto& [label, text] : bad)
    EXPECT_EQ(formatMessage([&] { chooseUpdate(text, kWindows); }), q("manifest")) << label;
  EXPECT_EQ(chooseUpdate(manifest(hundred), kWindows), std::nullopt) << "100 releases are read";

  QString padded = manifest(Json::array());
  // Spaces after the opening brace leave the JSON valid, so size is the only reason to refuse it:
  // 65,536 spaces plus the manifest itself exceed the limit.
  padded.insert(1, QString(65'536, u' '));
  EXPECT_EQ(formatMessage([&] { chooseUpdate(padded, kWindows); }), q("manifest too large"));
  QString fits = manifest(Json::array());
  // The size is read before the insertion, so the spaces fill the text up to exactly 65,536
  // characters.
  fits.insert(1, QString(65'536 - fits.size(), u' '));
  EXPECT_EQ(chooseUpdate(fits, kWindows), std::nullopt) << "exactly at the limit is read";
}

TEST(UpdateOffer, IdentityAndLabel) {
  const UpdateOffer offer{QStringLiteral("1.5.0"), QStringLiteral("direct"), 120, download("Quillon.exe")};
  EXPECT_EQ(offer.identity(), q("direct:1.5.0:120"));
  EXPECT_EQ(offer.label(), q("1.5.0 (120)"));
  // Without a version the identity keeps its empty middle field, so the build still stands in
  // third place, while the label falls back to the build number alone.
  const UpdateOffer bare{QString(), QStringLiteral("direct"), 7, download("Quillon.exe")};
  EXPECT_EQ(bare.identity(), q("direct::7"));
  EXPECT_EQ(bare.label(), q("Сборка 7"));
}

TEST(InstalledVersion, FromTheBuild) {
  EXPECT_EQ(installedVersion(), QString::fromLatin1(settings::kVersion));
  EXPECT_EQ(installedBuild(), buildNumberOf(QString::fromLatin1(settings::kBuildNumber)));
  // Zero stands for an unreadable number as well as for a real "0". "12a" gives 0 and not 12, so a
  // readable beginning is not enough. The last value exceeds 32 bits, so the result has to stay 64
  // bits wide.
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"120", 120}, {"", 0}, {"12a", 0}, {"1.0", 0}, {"0", 0}, {"99999999999", 99'999'999'999}};
  for (const auto& [text, number] : cases) EXPECT_EQ(buildNumberOf(q(text)), number) << text;
}

}  // namespace
}  // namespace quillon
