/*
 * Drives ClientApi against a scripted fake service and an in-memory storage to pin down its
 * session rules: tokens on requests, refresh, reconcile, save, load, clear and logout. A test
 * queues answers by path, starts a call, settles its future, and then compares the calls the
 * service recorded, the session in memory and the keys left in storage. Answers must be queued
 * before the call that consumes them, and a test of an authenticated call signs in first. Where
 * timing matters, an answer is held or the storage gate is set, so that two operations overlap in
 * a known order.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/api/client_api.h"
#include "app/model/secrets.h"
#include "app/storage/file_secure_storage.h"
#include "client_api_support.h"
#include "model_cases.h"
#include "wait.h"

namespace quillon {
namespace {

using testing::failureOf;
using testing::q;
using testing::resultOf;

// The two device ids share no character, so a session of one device cannot pass for a session of
// the other. The session helper uses the first unless told otherwise.
const std::string kDevice = std::string(43, 'D');
const std::string kOtherDevice = std::string(43, 'E');

// Builds the JSON text of a session as the service would answer it. The "extra" member is there
// for the comparisons of whole texts: a client that stored just the members it knows would fail
// them.
std::string session(const std::string& access, const std::string& refresh, const std::string& device = kDevice) {
  return Json{{"access_token", access}, {"refresh_token", refresh}, {"device_id", device}, {"extra", 1}}.dump();
}

// Members are constructed in the order declared, so storage and service must stay above api, whose
// initializer uses both. Destruction runs the other way, and api goes before the service it talks
// to.
class ClientApiTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryStorage> storage = std::make_shared<testing::MemoryStorage>();
  testing::FakeService service;
  ClientApi api{storage, service.control()};

  // Signs in through save, so the session is in memory and in storage, and no service call is
  // recorded. Indexes into service.calls therefore start at the test's first request. The helper
  // returns void because ASSERT_TRUE needs that, and a failed assertion leaves just the helper,
  // not the test.
  void signIn(const std::string& access = "A1", const std::string& refresh = "R1") {
    ASSERT_TRUE(testing::settle(api.save(Json::parse(session(access, refresh)))));
  }
  // Reads the map directly, past the client. A missing key gives nullopt and an empty value does
  // not, so EXPECT_FALSE on the result proves that the key is gone.
  std::optional<QString> stored(const char* key) {
    auto it = storage->values.find(q(key));
    if (it == storage->values.end()) return std::nullopt;
    return it->second;
  }
};

// One service answer and the error it must become. An empty error or sessionState is an
// expectation too: the ApiError must then carry none. The label ends up in the test name, so it
// has to be unique and made of letters, digits or underscores.
struct BodyCase {
  const char* label;
  const char* path;
  int status;
  const char* body;
  const char* message;
  std::optional<const char*> error;
  std::optional<const char*> sessionState;
};

class ErrorBodies : public ClientApiTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ErrorBodies, BecomeApiErrorsWithRussianTexts) {
  const BodyCase& c = GetParam();
  service.on(q(c.path), c.status, c.body);
  // The call is made without a session and without the authenticated flag, so the rows with status
  // 401 come back as errors with their own texts and do not start a refresh.
  const ApiError e = failureOf<ApiError>(api.request(q(c.path), QStringLiteral("POST")));
  EXPECT_EQ(e.message(), q(c.message));
  EXPECT_EQ(e.statusCode(), c.status);
  EXPECT_EQ(e.error(), c.error ? std::optional(q(*c.error)) : std::nullopt);
  EXPECT_EQ(e.sessionState(), c.sessionState ? std::optional(q(*c.sessionState)) : std::nullopt);
}

// The rows pin which part of an answer decides the text. A readable status is not enough: a list
// with 200 fails like broken JSON does, while an empty body with 500 falls back to the status
// text. The same code "unauthorized" asks to wait on /auth/refresh but asks for a new sign-in once
// session_state says revoked. On /me a session_state is ignored, so the last column stays empty
// there. An error member that is a number counts as no code.
INSTANTIATE_TEST_SUITE_P(
    Answers, ErrorBodies,
    ::testing::Values(
        BodyCase{"ListBody", "/me", 200, "[1]", "Не удалось получить ответ Quillon. Повторите попытку.", {}, {}},
        BodyCase{"InvalidJson", "/me", 502, "<html>", "Не удалось получить ответ Quillon. Повторите попытку.", {}, {}},
        BodyCase{"UnknownCode", "/me", 503, R"({"error":"new_thing"})", "Ошибка сервера (503)", "new_thing", {}},
        BodyCase{"NoBody", "/me", 500, "", "Ошибка сервера (500)", {}, {}},
        BodyCase{"KnownCode", "/auth/password", 401, R"({"error":"invalid_credentials"})", "Неверный email или пароль",
                 "invalid_credentials", {}},
        BodyCase{"DeviceBusyNamed", "/wireguard/1/claim", 409, R"({"error":"wireguard_device_busy","device_name":"Ноутбук"})",
                 "Конфиг занят устройством «Ноутбук». Отключите WireGuard на нём и освободите конфиг, затем попробуйте снова.",
                 "wireguard_device_busy", {}},
        BodyCase{"DeviceBusyUnnamed", "/wireguard/1/claim", 409, R"({"error":"wireguard_device_busy"})",
                 "Конфиг занят другим устройством. Отключите WireGuard на нём и освободите конфиг, затем попробуйте снова.",
                 "wireguard_device_busy", {}},
        BodyCase{"RefreshUnauthorizedAlive", "/auth/refresh", 401, R"({"error":"unauthorized"})",
                 "Не удалось обновить вход. Повторим автоматически.", "unauthorized", {}},
        BodyCase{"ReconcileRevoked", "/auth/reconcile", 401, R"({"error":"unauthorized","session_state":"revoked"})",
                 "Войдите заново", "unauthorized", "revoked"},
        BodyCase{"SessionStateOnlyOnSessionCalls", "/me", 403, R"({"error":"unauthorized","session_state":"expired"})",
                 "Войдите заново", "unauthorized", {}},
        BodyCase{"ErrorThatIsNoText", "/me", 400, R"({"error":5})", "Ошибка сервера (400)", {}, {}}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(ClientApiTest, SuccessfulAnswersAndTokens) {
  service.on(QStringLiteral("/me"), 200, R"({"email":"a@b.c"})");
  // An empty 204 body is a success and must resolve to an empty object, unlike the empty 500 body
  // in the table above, which is an error.
  service.on(QStringLiteral("/empty"), 204, "");
  signIn();
  // The last argument marks the call as authenticated, and that is what makes the client attach
  // the access token. The next request leaves it out.
  EXPECT_EQ(resultOf(api.request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true))["email"], "a@b.c");
  EXPECT_EQ(resultOf(api.request(QStringLiteral("/empty"))), Json::object());
  ASSERT_EQ(service.calls.size(), 2u);
  EXPECT_EQ(service.calls[0].token, QStringLiteral("A1"));
  EXPECT_FALSE(service.calls[1].token);  // not authenticated: no token
}

TEST_F(ClientApiTest, A401RefreshesOnceAndRepeatsWithTheNewToken) {
  signIn();
  // Answers queued for one path are given out in order, so the first /me meets the 401 and the
  // repeat gets the 200. The expected calls are /me with A1, /auth/refresh with R1 in its body,
  // then /me with A2.
  service.on(QStringLiteral("/me"), 401, R"({"error":"unauthorized"})");
  service.on(QStringLiteral("/me"), 200, R"({"ok":true})");
  service.on(QStringLiteral("/auth/refresh"), 200, session("A2", "R2"));
  EXPECT_EQ(resultOf(api.request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true))["ok"], true);

  ASSERT_EQ(service.calls.size(), 3u);
  EXPECT_EQ(service.calls[1].path, QStringLiteral("/auth/refresh"));
  const Json refreshBody = *service.calls[1].body;
  EXPECT_EQ(refreshBody["refresh_token"], "R1");
  EXPECT_EQ(service.calls[2].token, QStringLiteral("A2"));
  EXPECT_EQ((*api.session())["access_token"], "A2");
  // The stored text has to equal the whole answer of the refresh, "extra" included, so memory and
  // storage both hold A2 and R2.
  EXPECT_EQ(stored("session"), q(session("A2", "R2").c_str()));
  EXPECT_FALSE(stored("pending-refresh"));  // finished refreshes leave no record
}

TEST_F(ClientApiTest, ASecond401IsNotRetried) {
  signIn();
  // A single 401 is queued, yet two calls to /me are expected and the final text is the one for
  // unauthorized, so the repeat meets the 401 as well. One repeat is the limit; without it a
  // service that keeps refusing would be asked in a loop.
  service.on(QStringLiteral("/me"), 401, R"({"error":"unauthorized"})");
  service.on(QStringLiteral("/auth/refresh"), 200, session("A2", "R2"));
  EXPECT_EQ(failureOf<ApiError>(api.request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true)).message(),
            q("Войдите заново"));
  EXPECT_EQ(service.count(QStringLiteral("/me")), 2);
  EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 1);
}

TEST_F(ClientApiTest, ConcurrentUnauthorizedCallsShareOneRefresh) {
  signIn();
  service.on(QStringLiteral("/a"), 401, R"({"error":"unauthorized"})");
  service.on(QStringLiteral("/a"), 200, R"({"call":"a"})");
  service.on(QStringLiteral("/b"), 401, R"({"error":"unauthorized"})");
  service.on(QStringLiteral("/b"), 200, R"({"call":"b"})");
  // The refresh answer stays pending until resolve is called, which keeps the refresh in flight
  // long enough for b to run into it.
  auto refresh = service.held(QStringLiteral("/auth/refresh"), 200, session("A2", "R2"));
  auto a = api.request(QStringLiteral("/a"), QStringLiteral("GET"), std::nullopt, true);
  // Waits until a has really sent its refresh. If b started earlier, the order of the two 401
  // answers would be open and the test could pass without any overlap.
  ASSERT_TRUE(testing::spinUntil([&] { return service.count(QStringLiteral("/auth/refresh")) == 1; }));
  // b meets its 401 while a's refresh is in flight and waits for it.
  auto b = api.request(QStringLiteral("/b"), QStringLiteral("GET"), std::nullopt, true);
  // Gives b the chance to reach its 401 before the refresh completes. The count of one below then
  // shows that b joined the running refresh; a second one would send R1 again after it had been
  // exchanged.
  testing::drain();
  refresh.resolve();
  EXPECT_EQ(resultOf(a)["call"], "a");
  EXPECT_EQ(resultOf(b)["call"], "b");
  EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 1);
  EXPECT_EQ(service.calls.back().token, QStringLiteral("A2"));
}

TEST_F(ClientApiTest, RevokedSessionIsClearedAndReported) {
  signIn();
  storage->values[QStringLiteral("wireguard-account-v1")] = QStringLiteral("cache");
  int revoked = 0;
  // The client waits for a future from this callback, so the lambda returns one that is already
  // complete. It counts by reference, and the counter outlives the call because failureOf settles
  // it within the test.
  api.onRevoked = [&revoked] {
    ++revoked;
    return async::ready();
  };
  service.on(QStringLiteral("/me"), 401, R"({"error":"unauthorized"})");
  // The word revoked is what ends the session at once. Without it the same 401 leads to a
  // reconcile, as the next test shows; here the reconcile count must stay zero and all three
  // stored keys must go.
  service.on(QStringLiteral("/auth/refresh"), 401, R"({"error":"unauthorized","session_state":"revoked"})");
  const ApiError e = failureOf<ApiError>(api.request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true));
  EXPECT_EQ(e.sessionState(), QStringLiteral("revoked"));
  EXPECT_EQ(revoked, 1);
  EXPECT_FALSE(api.session());
  EXPECT_FALSE(stored("session"));
  EXPECT_FALSE(stored("pending-refresh"));
  EXPECT_FALSE(stored("wireguard-account-v1"));
  EXPECT_EQ(service.count(QStringLiteral("/auth/reconcile")), 0);
}

TEST_F(ClientApiTest, UnknownRefreshTokenTriesReconcileOnceWithTheSameRequestId) {
  signIn();
  // Fetched beforehand so that the expected reconcile body can be written with the same
  // installation id.
  const QString installation = resultOf(api.installationId());
  service.on(QStringLiteral("/me"), 401, R"({"error":"unauthorized"})");
  service.on(QStringLiteral("/me"), 200, "{}");
  service.on(QStringLiteral("/auth/refresh"), 401, R"({"error":"unauthorized"})");
  service.on(QStringLiteral("/auth/reconcile"), 200, session("A3", "R3"));
  resultOf(api.request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true));
  ASSERT_EQ(service.count(QStringLiteral("/auth/reconcile")), 1);
  // The calls are /me, /auth/refresh, /auth/reconcile and the repeated /me, so index 1 is the
  // refresh and index 2 the reconcile.
  const Json refresh = *service.calls[1].body;
  const Json reconcile = *service.calls[2].body;
  // Comparing the dumps checks the exact set of members: an additional one, such as the refused
  // refresh token, would fail. The request id must be the one the refresh carried, which ties both
  // calls to one attempt.
  EXPECT_EQ(reconcile.dump(), Json({{"device_id", kDevice},
                                    {"installation_id", toUtf8(installation)},
                                    {"request_id", refresh["request_id"]}})
                                  .dump());
  EXPECT_EQ((*api.session())["access_token"], "A3");
}

TEST_F(ClientApiTest, FailedReconcileKeepsTheSessionAndAsksToWait) {
  signIn();
  resultOf(api.installationId());
  service.on(QStringLiteral("/me"), 401, R"({"error":"unauthorized"})");
  service.on(QStringLiteral("/auth/refresh"), 401, R"({"error":"unauthorized"})");
  // Neither 401 carries a session_state, so nothing says that the session is dead. The client has
  // to keep it and report a text that promises another attempt.
  service.on(QStringLiteral("/auth/reconcile"), 401, R"({"error":"unauthorized"})");
  EXPECT_EQ(failureOf<ApiError>(api.request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true)).message(),
            q("Не удалось обновить вход. Повторим автоматически."));
  EXPECT_TRUE(api.session());
  EXPECT_TRUE(stored("session"));
  // The record of the unfinished refresh stays for the next attempt.
  EXPECT_TRUE(stored("pending-refresh"));
}

TEST_F(ClientApiTest, UnfinishedRefreshRecordGivesItsRequestIdAgain) {
  signIn();
  // The fingerprint is the digest of the refresh token in use, R1, so the record belongs to this
  // session and its request id has to be sent again.
  storage->values[QStringLiteral("pending-refresh")] =
      fromUtf8(Json{{"fingerprint", toUtf8(digest(QStringLiteral("R1")))}, {"request_id", "earlier-id"}}.dump());
  service.on(QStringLiteral("/auth/refresh"), 200, session("A2", "R2"));
  // Calling _refresh directly skips the first /me, so the refresh is call 0 here. It also replaces
  // R1 with R2, the token a later record would have to match.
  ASSERT_TRUE(testing::settle(api._refresh()));
  EXPECT_EQ((*service.calls[0].body)["request_id"], "earlier-id");

  // A record of another refresh token is not reused.
  storage->values[QStringLiteral("pending-refresh")] =
      fromUtf8(Json{{"fingerprint", "other"}, {"request_id", "earlier-id"}}.dump());
  service.on(QStringLiteral("/auth/refresh"), 200, session("A3", "R3"));
  ASSERT_TRUE(testing::settle(api._refresh()));
  EXPECT_NE((*service.calls[1].body)["request_id"], "earlier-id");
}

TEST_F(ClientApiTest, RefreshedSessionOfAnotherDeviceIsRefused) {
  signIn();
  // The answer is well formed and has status 200, but its device id differs from the signed-in
  // one. It must be dropped whole, with A1 still in place afterwards.
  service.on(QStringLiteral("/auth/refresh"), 200, session("A2", "R2", kOtherDevice));
  EXPECT_EQ(failureOf<ApiError>(api._refresh()).message(), q("Не удалось обновить вход. Повторите попытку."));
  EXPECT_EQ((*api.session())["access_token"], "A1");
}

TEST_F(ClientApiTest, SessionChangedDuringTheCallIsReported) {
  signIn();
  // The 401 is held while the session is replaced, so it answers a request sent with A1 when the
  // current token is already X. Refreshing then would spend the token of the new session on a
  // failure of the old one, hence the expected count of zero.
  auto held = service.held(QStringLiteral("/me"), 401, R"({"error":"unauthorized"})");
  auto call = api.request(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, true);
  ASSERT_TRUE(testing::settle(api.save(Json::parse(session("X", "Y", kOtherDevice)))));
  held.resolve();
  EXPECT_EQ(failureOf<ApiError>(call).message(), q("Аккаунт изменился. Повторите действие."));
  EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 0);
}

TEST_F(ClientApiTest, WireGuardCacheGoesOnlyWithAnotherDevice) {
  signIn();
  storage->values[QStringLiteral("wireguard-account-v1")] = QStringLiteral("cache");
  // New tokens for the same device keep the cache; the save after it changes the device and drops
  // it.
  ASSERT_TRUE(testing::settle(api.save(Json::parse(session("A2", "R2")))));
  EXPECT_TRUE(stored("wireguard-account-v1"));
  ASSERT_TRUE(testing::settle(api.save(Json::parse(session("A3", "R3", kOtherDevice)))));
  EXPECT_FALSE(stored("wireguard-account-v1"));
}

TEST_F(ClientApiTest, LaterSaveOrClearWinsOverAnEarlierOneStillWriting) {
  // While a promise is set as the gate, storage work waits for it. That leaves the first save
  // unfinished when the second begins.
  storage->gate = async::Promise<void>();
  auto first = api.save(Json::parse(session("A1", "R1")));
  auto second = api.save(Json::parse(session("A2", "R2")));
  // The copy keeps hold of the promise after the optional is emptied. Emptying comes before
  // resolving, so work that starts once the waiting operations go on finds no gate.
  auto gate = *storage->gate;
  storage->gate.reset();
  gate.resolve();
  ASSERT_TRUE(testing::settle(second));
  // The overtaken save must still complete successfully, even though its session is not the one
  // kept. A future that stayed pending would hang its caller.
  ASSERT_TRUE(testing::settle(first));
  EXPECT_EQ((*api.session())["access_token"], "A2");
  EXPECT_EQ(stored("session"), q(session("A2", "R2").c_str()));

  storage->gate = async::Promise<void>();
  // The same race with a clear as the later operation: the held save of A3 must not bring the
  // session back in memory or in storage.
  auto third = api.save(Json::parse(session("A3", "R3")));
  auto cleared = api.clear();
  EXPECT_FALSE(api.session());  // clear takes effect in memory at once
  gate = *storage->gate;
  storage->gate.reset();
  gate.resolve();
  ASSERT_TRUE(testing::settle(third));
  ASSERT_TRUE(testing::settle(cleared));
  EXPECT_FALSE(api.session());
  EXPECT_FALSE(stored("session"));
}

TEST_F(ClientApiTest, LoadWaitsForWritesAndNeverOverwritesANewerSession) {
  // Written past the client, so the session found after load can only have come from storage.
  storage->values[QStringLiteral("session")] = q(session("S", "T").c_str());
  ASSERT_TRUE(testing::settle(api.load()));
  EXPECT_EQ((*api.session())["access_token"], "S");

  storage->gate = async::Promise<void>();
  // The load begins first and is held at the gate while the save starts. When it goes on, it may
  // find S in storage, but N is newer and must remain the session in memory.
  auto loading = api.load();
  auto saving = api.save(Json::parse(session("N", "M")));
  auto gate = *storage->gate;
  storage->gate.reset();
  gate.resolve();
  ASSERT_TRUE(testing::settle(loading));
  ASSERT_TRUE(testing::settle(saving));
  EXPECT_EQ((*api.session())["access_token"], "N");
}

TEST_F(ClientApiTest, InstallationIdIsLoadedOnceAndReplacedWhenMalformed) {
  // One character short of the 43 expected below, so the stored value is malformed and a new id
  // must take its place.
  storage->values[QStringLiteral("installation-id")] = QString(42, u'a');
  auto first = api.installationId();
  // Both callers must get the same future. Two separate loads could each replace the malformed id,
  // and the callers would end up with different ones.
  EXPECT_TRUE(first.sameAs(api.installationId()));
  const QString id = resultOf(first);
  EXPECT_EQ(id.size(), 43);
  EXPECT_EQ(stored("installation-id"), id);

  // A second client on the same storage has to read the replacement back, which proves it was
  // written and is accepted as valid.
  ClientApi next(storage, service.control());
  EXPECT_EQ(resultOf(next.installationId()), id);
}

TEST_F(ClientApiTest, LogoutRemovesThisDeviceThenClears) {
  signIn();
  service.on(q(("/devices/" + kDevice).c_str()), 204, "");
  ASSERT_TRUE(testing::settle(api.logout()));
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(service.calls[0].method, QStringLiteral("DELETE"));
  // The removal needs the access token, so it has to be sent before the session is cleared.
  EXPECT_EQ(service.calls[0].token, QStringLiteral("A1"));
  EXPECT_FALSE(api.session());
  EXPECT_FALSE(stored("session"));
}

TEST_F(ClientApiTest, LogoutThatFailsStillSignsOut) {
  signIn();
  service.on(q(("/devices/" + kDevice).c_str()), 503, "");
  // The failure still reaches the caller, but it must not stop the local sign-out.
  failureOf<ApiError>(api.logout());
  EXPECT_FALSE(api.session());
  EXPECT_FALSE(stored("session"));
}

TEST_F(ClientApiTest, LogoutWithoutASessionOnlyClearsStorage) {
  // A leftover record can exist without a session, so logout clears storage in that case too, and
  // it has nothing to tell the service.
  storage->values[QStringLiteral("pending-refresh")] = QStringLiteral("x");
  ASSERT_TRUE(testing::settle(api.logout()));
  EXPECT_TRUE(service.calls.empty());
  EXPECT_FALSE(stored("pending-refresh"));
}

TEST_F(ClientApiTest, IsCurrentDeviceSession) {
  // With nobody signed in there is no current device, so even a complete session does not match.
  EXPECT_FALSE(api.isCurrentDeviceSession(std::make_shared<const Json>(Json::parse(session("A", "R")))));
  signIn();
  EXPECT_TRUE(api.isCurrentDeviceSession(api.session()));
  // Other tokens with the same device id still match, so the device decides and not the tokens. A
  // session without a device id, or a null one, does not match.
  EXPECT_TRUE(api.isCurrentDeviceSession(std::make_shared<const Json>(Json::parse(session("B", "S")))));
  EXPECT_FALSE(api.isCurrentDeviceSession(std::make_shared<const Json>(Json::parse(session("B", "S", kOtherDevice)))));
  EXPECT_FALSE(api.isCurrentDeviceSession(std::make_shared<const Json>(Json{{"access_token", "A"}})));
  EXPECT_FALSE(api.isCurrentDeviceSession(nullptr));
}

TEST(ClientApiStorage, SessionSurvivesARestartInTheFileStorage) {
  QTemporaryDir dir;
  const QString path = dir.path() + QStringLiteral("/storage.json");
  testing::FakeService service;
  {
    // The inner scope ends the first client and its storage object, so the second client can get
    // the session just from the file.
    ClientApi api(std::make_shared<FileSecureStorage>(path), service.control());
    ASSERT_TRUE(testing::settle(api.save(Json::parse(session("A", "R")))));
  }
  ClientApi restarted(std::make_shared<FileSecureStorage>(path), service.control());
  ASSERT_TRUE(testing::settle(restarted.load()));
  ASSERT_TRUE(restarted.session());
  EXPECT_EQ(restarted.session()->dump(), Json::parse(session("A", "R")).dump());
}

}  // namespace
}  // namespace quillon
