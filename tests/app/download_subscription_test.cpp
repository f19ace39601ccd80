/*
 * Runs downloadSubscription against a local HTTPS server and a stand-alone relay function, and
 * checks the subscription or the error that comes out. The fixture's route function turns a path
 * into a prepared response, so a test picks its scenario by the address it downloads. Ordinary
 * addresses must reach the server directly, while those on the service's own host must go through
 * the relay, whose answer a test sets beforehand. Both sides record what they were asked, which
 * lets tests prove that a request was not made. The test certificate authority has to be trusted
 * before the first download.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "app/errors/errors.h"
#include "app/services/download_subscription.h"
#include "https_test_server.h"
#include "model_cases.h"
#include "quillon/build_settings.h"
#include "test_certificates.h"
#include "wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::HttpsTestServer;
using testing::q;
using testing::resultOf;
using testing::TestResponse;

// One link whose part after "#" names the node, so a download of it yields a single node called
// "Srv".
const QByteArray kLink = QByteArray("vless://") + testing::kUuid + "@srv.example:443?security=tls#Srv";

// Short limits for the time-out cases only, so that a slow machine cannot fail the others.
const DownloadLimits kQuick{1500ms, 1500ms};

// Shared by the fixture and the relay function: the test fills in answer before the download and
// reads paths after it.
struct RelayCall {
  std::vector<QString> paths;
  HttpResponse answer;
};

// The closure holds the shared pointer by value, so the record stays alive as long as the
// downloader keeps the function. The answer is read when the relay is called, not when it is
// created.
RelayFetch relayInto(std::shared_ptr<RelayCall> call) {
  return [call](QString path) {
    call->paths.push_back(path);
    return async::ready(call->answer);
  };
}

class DownloadSubscription : public ::testing::Test {
 protected:
  // Runs once before the first test of each suite on this fixture, derived ones included, so it is
  // called several times in one process.
  static void SetUpTestSuite() { testing::trustTestCa(); }

  // Static, so it can be handed to servers outside the fixture as well; the certificate and
  // closed-port tests start their own with it.
  static TestResponse route(const QString& path) {
    if (path == u"/sub") return {200, {{"profile-title", "My VPN"}, {"subscription-userinfo", "upload=1; download=2; total=10"}}, kLink};
    if (path == u"/plain") return {200, {}, kLink};
    if (path == u"/title-b64")
      return {200, {{"profile-title", "base64:" + QString::fromUtf8("Мой VPN").toUtf8().toBase64()}}, kLink};
    if (path == u"/title-bad-b64") return {200, {{"profile-title", "base64:@@@"}}, kLink};
    if (path == u"/relative") return {302, {{"Location", "sub"}}, "moved"};
    if (path == u"/absolute") return {301, {{"Location", "/sub"}}, {}};
    if (path.startsWith(QStringLiteral("/chain/"))) {
      // Cuts off the seven characters of "/chain/" and counts down. "/chain/3" redirects to 2, 1
      // and 0, three redirects in all, and then serves the link.
      const int left = path.mid(7).toInt();
      if (left == 0) return {200, {}, kLink};
      return {307, {{"Location", "/chain/" + QByteArray::number(left - 1)}}, {}};
    }
    if (path == u"/no-location") return {302, {}, {}};
    if (path == u"/missing") return {404, {}, "not here"};
    if (path.startsWith(QStringLiteral("/size/"))) {
      // A link padded with line breaks to the exact size asked for.
      const qsizetype size = path.mid(6).toLongLong();
      QByteArray body = kLink;
      // The size asked for must not be smaller than the link. Line breaks add bytes without adding
      // nodes, so a padded body still parses to one node.
      body.append(QByteArray(size - body.size(), '\n'));
      return {200, {}, body};
    }
    if (path == u"/silent") return {.silent = true};
    // Gives just the first ten bytes of the link, for a body that begins and then stops arriving.
    if (path == u"/stall") return {200, {}, kLink.left(10), false, 1000};
    // The bytes 0xFF and 0xFE cannot occur in UTF-8.
    if (path == u"/latin1") return {200, {}, "\xff\xfe"};
    // A path without a rule gets a 500, so a typing error in a test shows up as a failed download.
    return {500, {}, {}};
  }

  HttpsTestServer server{route};
  std::shared_ptr<RelayCall> relay = std::make_shared<RelayCall>();

  async::Future<Subscription> download(const QString& address, std::optional<Subscription> previous = std::nullopt,
                                       DownloadLimits limits = {}) {
    return downloadSubscription(address, std::move(previous), relayInto(relay), limits);
  }
};

TEST_F(DownloadSubscription, DirectDownloadBuildsTheSubscription) {
  const QString address = server.url(QStringLiteral("/sub"));
  Subscription s = resultOf(download(address));
  EXPECT_EQ(s.name, QStringLiteral("My VPN"));
  EXPECT_EQ(s.url, address);
  EXPECT_FALSE(s.quillon);
  // The id is generated, so the test checks its shape only: 43 characters of the URL-safe base64
  // alphabet.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(s.id).hasMatch());
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].name(), QStringLiteral("Srv"));
  EXPECT_EQ(s.usage.upload, 1);
  EXPECT_EQ(s.usage.total, 10);
  EXPECT_TRUE(s.usage.updated.has_value());
  EXPECT_FALSE(s.accessState);
  EXPECT_TRUE(s.capabilities.empty());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].userAgent, QByteArray("Quillon/0.1"));
  EXPECT_TRUE(relay->paths.empty());
}

TEST_F(DownloadSubscription, RefreshKeepsIdAndNameOfThePrevious) {
  Subscription previous;
  previous.id = QStringLiteral("kept-id");
  previous.name = QStringLiteral("Kept name");
  // This path sends no title, and a previous subscription then supplies both the id and the name.
  Subscription s = resultOf(download(server.url(QStringLiteral("/plain")), previous));
  EXPECT_EQ(s.id, QStringLiteral("kept-id"));
  EXPECT_EQ(s.name, QStringLiteral("Kept name"));
  // Without a previous one, the host names it.
  EXPECT_EQ(resultOf(download(server.url(QStringLiteral("/plain")))).name, QStringLiteral("127.0.0.1"));
}

TEST_F(DownloadSubscription, TitleInBase64) {
  EXPECT_EQ(resultOf(download(server.url(QStringLiteral("/title-b64")))).name, q("Мой VPN"));
  // A title that cannot be decoded is treated as absent, so the name falls back to the host and
  // does not show the raw header.
  EXPECT_EQ(resultOf(download(server.url(QStringLiteral("/title-bad-b64")))).name, QStringLiteral("127.0.0.1"));
}

TEST_F(DownloadSubscription, RedirectsWithinTheHostAreFollowed) {
  // The relative "sub" resolves against "/relative" to "/sub". Three redirects in a row are still
  // allowed; the table further down refuses four.
  for (const char* path : {"/relative", "/absolute", "/chain/3"})
    EXPECT_EQ(resultOf(download(server.url(q(path)))).nodes.size(), 1u) << path;
  EXPECT_EQ(server.requests().back().path, QStringLiteral("/chain/0"));
}

struct RefusedCase {
  const char* label;
  const char* path;  // on the test server; or a whole address when it has a scheme
  const char* message;
};

class DownloadRefused : public DownloadSubscription, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(DownloadRefused, WithItsMessage) {
  const QString path = q(GetParam().path);
  // An address with a scheme, or one that does not begin with a slash such as "::", is used as
  // written. Other rows are paths on the test server.
  QString address = path.contains(QStringLiteral("://")) || !path.startsWith(u'/') ? path : server.url(path);
  // The port is known only at run time, so the rows carry a placeholder. Rows without it are
  // unchanged.
  address.replace(QStringLiteral("PORT"), QString::number(server.port()));
  EXPECT_EQ(failureOf<FormatError>(download(address)).message(), q(GetParam().message));
}

const char* kNeedsHttps = "Нужна HTTPS-ссылка на подписку";
const char* kOtherSite = "Перенаправление подписки на другой сайт запрещено";
const char* kFailed = "Не удалось загрузить подписку";

// The first four rows must fail on the address itself. "/chain/4" consists of valid redirects and
// fails on their number alone, and 2097153 is one byte over the limit of 2 × 1024 × 1024.
INSTANTIATE_TEST_SUITE_P(
    Addresses, DownloadRefused,
    ::testing::Values(RefusedCase{"Http", "http://127.0.0.1:PORT/sub", kNeedsHttps},
                      RefusedCase{"UserPart", "https://user@127.0.0.1:PORT/sub", kNeedsHttps},
                      RefusedCase{"NoHost", "https:///sub", kNeedsHttps}, RefusedCase{"NotAUri", "::", kNeedsHttps},
                      RefusedCase{"FourRedirects", "/chain/4", kFailed},
                      RefusedCase{"NotFound", "/missing", kFailed},
                      RefusedCase{"RedirectWithoutLocationLoops", "/no-location", kFailed},
                      RefusedCase{"TooLarge", "/size/2097153", "Подписка слишком большая"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(DownloadSubscription, RedirectsToAnotherHostOrPlainHttpAreRefused) {
  const QByteArray port = QByteArray::number(server.port());
  // A second server sends the redirects, and they point at the first one. Its empty request list
  // at the end proves that the target was refused before anything was sent to it.
  HttpsTestServer redirecting([port](const QString& path) -> TestResponse {
    if (path == u"/to-other-host") return {302, {{"Location", "https://localhost:" + port + "/sub"}}, {}};
    if (path == u"/to-http") return {302, {{"Location", "http://127.0.0.1:" + port + "/sub"}}, {}};
    return {302, {{"Location", "https://x@127.0.0.1:" + port + "/sub"}}, {}};
  });
  for (const char* path : {"/to-other-host", "/to-http", "/to-user-part"})
    EXPECT_EQ(failureOf<FormatError>(download(redirecting.url(q(path)))).message(), q(kOtherSite)) << path;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadSubscription, BodyOfExactlyTheLimitIsAccepted) {
  // 2097152 bytes is the limit itself, so it is inclusive; the table above refuses one byte more.
  EXPECT_EQ(resultOf(download(server.url(QStringLiteral("/size/2097152")))).nodes.size(), 1u);
}

TEST_F(DownloadSubscription, SilentServerAndStalledBodyTimeOut) {
  // Both the wait for a first answer and a body that stops halfway have to end in a TimeoutError,
  // not in a general network error.
  failureOf<TimeoutError>(download(server.url(QStringLiteral("/silent")), std::nullopt, kQuick));
  failureOf<TimeoutError>(download(server.url(QStringLiteral("/stall")), std::nullopt, kQuick));
}

TEST_F(DownloadSubscription, BodyThatIsNotUtf8IsAFormatError) {
  failureOf<FormatError>(download(server.url(QStringLiteral("/latin1"))));
}

TEST_F(DownloadSubscription, CertificateOfAnUntrustedIssuerIsRefused) {
  // Serves the same routes, so the certificate is the only difference from a download that
  // succeeds.
  HttpsTestServer untrusted(route, /*trusted=*/false);
  const NetworkError e = failureOf<NetworkError>(download(untrusted.url(QStringLiteral("/sub"))));
  EXPECT_EQ(userError(std::make_exception_ptr(e)), q("Не удалось загрузить данные. Проверьте интернет и повторите попытку."));
}

TEST_F(DownloadSubscription, NothingListeningIsANetworkError) {
  // Starting a server and then destroying it yields an address whose port was just given up. The
  // address must be taken before the reset.
  auto closed = std::make_unique<HttpsTestServer>(route);
  const QString address = closed->url(QStringLiteral("/sub"));
  closed.reset();
  failureOf<NetworkError>(download(address));
}

// The service's own subscriptions go through the engine's relay.
class RelayDownload : public DownloadSubscription {
 protected:
  // Written in capitals on purpose of the check below: the relay path must carry it in lower case,
  // while the subscription keeps the address as given.
  const QString id = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
  QString address() const {
    return QStringLiteral("https://%1/sub/%2?format=json").arg(QString::fromLatin1(settings::kServiceHost), id);
  }
  // Sets the reply for the relay, so it has to be called before the download.
  void answer(int status, const QByteArray& body) { relay->answer = HttpResponse{status, body, body.size(), {}}; }
};

TEST_F(RelayDownload, ContentAndHeadersFromTheRelayReply) {
  // The relay packs the body and the headers into one JSON object. "Profile-Title" is in capitals
  // here and in lower case on the direct route, so header names must be matched without regard to
  // case.
  Json reply = {{"content", kLink.toStdString()},
                {"headers", {{"Profile-Title", "Quillon"}, {"subscription-userinfo", "upload=3"}}}};
  answer(200, QByteArray::fromStdString(reply.dump()));
  Subscription s = resultOf(download(address()));
  ASSERT_EQ(relay->paths, std::vector<QString>{QStringLiteral("/subscription/") + id.toLower()});
  EXPECT_EQ(s.name, QStringLiteral("Quillon"));
  EXPECT_EQ(s.usage.upload, 3);
  EXPECT_EQ(s.url, address());
  EXPECT_EQ(s.nodes.size(), 1u);
}

TEST_F(RelayDownload, FailedStatusIsAnApiErrorWithThatStatus) {
  // The body "{}" would also be malformed, so this row shows that the status is checked before the
  // content.
  answer(502, "{}");
  const ApiError e = failureOf<ApiError>(download(address()));
  EXPECT_EQ(e.statusCode(), 502);
  EXPECT_EQ(e.message(), q("Не удалось загрузить подписку Quillon. Повторите попытку."));
}

TEST_F(RelayDownload, MalformedRepliesAreRefused) {
  // One byte over the size limit. Through the relay this gives the text for a malformed reply, not
  // the one for a large subscription.
  const std::string big(2'097'153, ' ');
  // In order: no JSON, a list, content that is a number, headers absent, and content that is too
  // long.
  for (const std::string& body : {std::string("not json"), std::string("[]"), std::string(R"({"content":1,"headers":{}})"),
                                  std::string(R"({"content":"x"})"), Json{{"content", big}, {"headers", Json::object()}}.dump()}) {
    answer(200, QByteArray::fromStdString(body));
    // The body is cut to 40 characters in the failure output, because the last one is over two
    // million long.
    EXPECT_EQ(failureOf<FormatError>(download(address())).message(), q("Некорректный ответ подписки Quillon"))
        << body.substr(0, 40);
  }
}

}  // namespace
}  // namespace quillon
