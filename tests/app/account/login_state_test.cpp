// The login page's state: what each way of signing in sends, its checks before sending, the
// 6-second polls and their expiry, and the device name it signs in with.

#include "account_fixture.h"
#include "app/account/device_name.h"
#include "app/model/secrets.h"

namespace quillon {
namespace {

using testing::drain;
using testing::settle;
using testing::spinUntil;

using testing::AccountTest;
using testing::jsonResponse;
using testing::q;
using testing::ServiceCall;
using testing::sessionAnswer;

// Runs a LoginState against scripted service routes and a scheduler whose time moves only when a
// test advances it. Tests add or replace routes under a "METHOD /path" key before the page calls
// them, then read what was sent from calls and the outcome from finished.
class LoginTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // The 600 seconds given here are what the expiry test advances by, so the two numbers must
    // change together.
    routes[QStringLiteral("POST /auth/email/request")] = [](const ServiceCall&) {
      return jsonResponse(200, {{"challenge_id", "ch-1"}, {"expires_in", 600}});
    };
    routes[QStringLiteral("POST /auth/email/verify")] = [this](const ServiceCall& c) {
      // A body without a code reads as an empty string and is refused like a wrong one. "poll" is
      // what the timed check sends; it succeeds only once linkOpened is set, and the flag is read
      // on each call, so a test can flip it between two polls.
      const std::string code = c.body->value("code", "");
      if (code == "123456" || (code == "poll" && linkOpened)) return jsonResponse(200, sessionAnswer());
      return jsonResponse(400, {{"error", "invalid_or_pending"}});
    };
    api = std::make_shared<ClientApi>(storage, [this](QString path, QString method, std::optional<Json> body, std::optional<QString> token) {
      return answer(std::move(path), std::move(method), std::move(body), std::move(token));
    });
  }

  std::unique_ptr<LoginState> page(bool tv = false) {
    // The consent lambda runs when the page asks, not when it is built, so a test may change
    // consent on a page that is already open.
    LoginEnvironment env{api, scheduler,
                         [this] {
                           // Either the answer is ready at once, or an open promise is stored and
                           // the request stays pending until the test resolves
                           // consentAsked.back().
                           if (!askedConsent) return async::ready(consent);
                           // Answered later, as the disclosure dialog does.
                           consentAsked.emplace_back();
                           return consentAsked.back().future();
                         },
                         QStringLiteral("Quillon Test OS")};
    auto state = std::make_unique<LoginState>(std::move(env), tv, false);
    // The results land in the fixture and outlive the page. A test that opens a second page after
    // a success has to clear finished first, or its wait would end at once.
    QObject::connect(state.get(), &LoginState::finished, [this](bool ok) { finished.push_back(ok); });
    return state;
  }
  // Searches from the newest call backwards. The result refers to an element of calls, so read it
  // before causing more traffic. A missing call throws, which fails the test with the key's name
  // instead of dereferencing the end iterator.
  const ServiceCall& last(const char* key) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->key == q(key)) return *it;
    throw std::runtime_error(std::string("no call ") + key);
  }

  // The immediate answer, used only while askedConsent is false.
  bool consent = true;
  bool askedConsent = false;
  // Questions in the order they were asked, the newest last.
  std::vector<async::Promise<bool>> consentAsked;
  bool linkOpened = false;
  // One entry per finished signal, holding its flag; empty means the page has not closed with a
  // result.
  std::vector<bool> finished;
};

TEST_F(LoginTest, EmailCodeSendsTheTrimmedAddressAndTheVerifiersDigest) {
  auto login = page();
  EXPECT_EQ(login->title(), q("Получить доступ Quillon"));
  login->setEmail(QStringLiteral("  user@quillon.test \n"));
  ASSERT_TRUE(settle(login->request()));
  const Json& body = *last("POST /auth/email/request").body;
  EXPECT_EQ(body["email"], "user@quillon.test");
  // The request carries only the digest of the verifier. The verifier itself goes out with the
  // code below, so the service can match the two.
  EXPECT_EQ(body["code_challenge"], toUtf8(digest(login->codeVerifier())));
  EXPECT_EQ(body["device_name"], "Quillon Test OS");
  EXPECT_EQ(fromUtf8(body["installation_id"]).size(), 43);
  EXPECT_TRUE(login->challengeActive());
  EXPECT_TRUE(login->polling());

  // Non-digits are dropped before the length is cut to six: "12a3 456789" becomes 123456789 and
  // then 123456. Cutting first would leave only 1234.
  login->setCode(QStringLiteral("12a3 456789"));
  EXPECT_EQ(login->code(), u"123456");
  ASSERT_TRUE(settle(login->verify(false)));
  const Json& verify = *last("POST /auth/email/verify").body;
  // The whole body is compared, so an added field fails here as well as a missing one.
  EXPECT_EQ(verify, Json({{"challenge_id", "ch-1"}, {"code_verifier", toUtf8(login->codeVerifier())}, {"code", "123456"}}));
  ASSERT_TRUE(spinUntil([this] { return !finished.empty(); }));
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_TRUE(api->session());
  EXPECT_FALSE(login->polling());
}

// No address is set and nothing is requested, so the verifier has to exist from construction on.
TEST_F(LoginTest, EachPageOpensWithAVerifierOfItsOwn) {
  EXPECT_NE(page()->codeVerifier(), page()->codeVerifier());
  EXPECT_EQ(page()->codeVerifier().size(), 43);
}

// The same refusal from the service is treated in two ways: after a press it sets the error text,
// after a poll it changes nothing on the page.
TEST_F(LoginTest, AWrongCodeShowsItsTextAndAPollStaysSilentUntilTheLinkIsOpened) {
  auto login = page();
  login->setEmail(QStringLiteral("user@quillon.test"));
  ASSERT_TRUE(settle(login->request()));
  login->setCode(QStringLiteral("000000"));
  ASSERT_TRUE(settle(login->verify(false)));
  EXPECT_EQ(login->errorText(), q("Код неверный, истёк или ссылка ещё не подтверждена"));
  EXPECT_FALSE(login->loading());

  login->setCode(QString());
  ASSERT_TRUE(settle(api->installationId()));
  // One poll interval, so a single step of the clock brings the timed check.
  scheduler->advance(std::chrono::seconds(6));
  EXPECT_EQ(last("POST /auth/email/verify").body->value("code", ""), "poll");
  // The failing poll left the page as it was.
  EXPECT_EQ(login->errorText(), q("Код неверный, истёк или ссылка ещё не подтверждена"));
  EXPECT_TRUE(finished.empty());

  // The next poll, 12 seconds after the first wait began, now gets a session without any code
  // being typed.
  linkOpened = true;
  scheduler->advance(std::chrono::seconds(6));
  ASSERT_TRUE(spinUntil([this] { return !finished.empty(); }));
  EXPECT_TRUE(api->session());
}

TEST_F(LoginTest, APressDuringAPollIsAnsweredAfterIt) {
  auto login = page();
  login->setEmail(QStringLiteral("user@quillon.test"));
  ASSERT_TRUE(settle(login->request()));
  // Holding the answer keeps the poll in flight, so the press below arrives while verifying() is
  // still true.
  held.insert(QStringLiteral("POST /auth/email/verify"));
  scheduler->advance(std::chrono::seconds(6));
  ASSERT_TRUE(login->verifying());
  login->setCode(QStringLiteral("123456"));
  // This future settles although the poll is still unanswered: the press is remembered, not waited
  // for.
  ASSERT_TRUE(settle(login->verify(false)));
  // The hold is lifted before the release, otherwise the follow-up call with the typed code would
  // be held too.
  held.clear();
  release(QStringLiteral("POST /auth/email/verify"));
  ASSERT_TRUE(spinUntil([this] { return !finished.empty(); }));
  // linkOpened is still false, so the poll itself was refused and the session can only come from
  // the remembered press.
  EXPECT_EQ(last("POST /auth/email/verify").body->value("code", ""), "123456");
}

TEST_F(LoginTest, AnExpiredChallengeSendsNothing) {
  auto login = page();
  login->setEmail(QStringLiteral("user@quillon.test"));
  ASSERT_TRUE(settle(login->request()));
  // Exactly the lifetime the route gave: a challenge counts as expired at 600 seconds, not just
  // after.
  scheduler->advance(std::chrono::seconds(600));
  // Counted after the advance, since polls may have gone out during those 600 seconds; only the
  // press is under test.
  const int sent = count(QStringLiteral("POST /auth/email/verify"));
  login->setCode(QStringLiteral("123456"));
  ASSERT_TRUE(settle(login->verify(false)));
  EXPECT_EQ(count(QStringLiteral("POST /auth/email/verify")), sent);
  EXPECT_EQ(login->errorText(), q("Код истёк. Запросите новое письмо."));
  EXPECT_FALSE(login->polling());
  EXPECT_FALSE(api->session());
}

TEST_F(LoginTest, NothingIsSentWithoutConsentOrAfterThePageClosed) {
  consent = false;
  auto login = page();
  login->setEmail(QStringLiteral("user@quillon.test"));
  ASSERT_TRUE(settle(login->request()));
  ASSERT_TRUE(settle(login->loginWithPassword()));
  EXPECT_TRUE(calls.empty());
  // Consent is given again and the address is still set, so only dispose() can explain the silence
  // that follows. The futures settle even when nothing is sent.
  consent = true;
  login->dispose();
  ASSERT_TRUE(settle(login->request()));
  EXPECT_TRUE(calls.empty());
}

TEST_F(LoginTest, RequestsWaitForTheDisclosuresAnswer) {
  routes[QStringLiteral("POST /auth/password")] = [](const ServiceCall&) { return jsonResponse(200, sessionAnswer()); };
  askedConsent = true;
  auto login = page();
  login->setEmail(QStringLiteral("user@quillon.test"));
  const async::Future<void> requested = login->request();
  // Lets the request run as far as it can. It must have asked for consent by now, because back()
  // on an empty vector is undefined.
  drain();
  EXPECT_TRUE(calls.empty());
  consentAsked.back().resolve(true);
  ASSERT_TRUE(settle(requested));
  EXPECT_EQ(count(QStringLiteral("POST /auth/email/request")), 1);
  login->switchLoginMethod();
  login->setPassword(QStringLiteral("p"));
  const async::Future<void> password = login->loginWithPassword();
  drain();
  consentAsked.back().resolve(true);
  ASSERT_TRUE(settle(password));
  EXPECT_EQ(count(QStringLiteral("POST /auth/password")), 1);
  ASSERT_TRUE(spinUntil([this] { return !finished.empty(); }));
}

// The address is trimmed but the password is not: "secret" gets 401 while " secret " is accepted,
// and spaces around the address do not matter. After success the page no longer holds the
// password.
TEST_F(LoginTest, PasswordGoesAsTypedAndItsFailureStaysOnThePage) {
  routes[QStringLiteral("POST /auth/password")] = [](const ServiceCall& c) {
    if (c.body->value("password", "") == " secret ") return jsonResponse(200, sessionAnswer());
    return jsonResponse(401, {{"error", "invalid_credentials"}});
  };
  auto login = page();
  login->switchLoginMethod();
  EXPECT_TRUE(login->passwordMode());
  login->setEmail(QStringLiteral(" user@quillon.test "));
  login->setPassword(QStringLiteral("secret"));
  ASSERT_TRUE(settle(login->loginWithPassword()));
  EXPECT_EQ(login->errorText(), q("Неверный email или пароль"));
  EXPECT_FALSE(login->loading());
  login->setPassword(QStringLiteral(" secret "));
  ASSERT_TRUE(settle(login->loginWithPassword()));
  EXPECT_EQ(last("POST /auth/password").body->value("email", ""), "user@quillon.test");
  ASSERT_TRUE(spinUntil([this] { return !finished.empty(); }));
  EXPECT_EQ(login->password(), QString());
}

TEST_F(LoginTest, GarbageAnswersAreErrorsNotSessions) {
  struct Case {
    const char* name;
    int status;
    QByteArray body;
    const char* error;
  };
  // Status 200 alone does not make a session: the body must parse and contain the tokens. Another
  // status is reported by its number, even with an empty body.
  const Case cases[] = {
      {"not JSON", 200, "<html>", "Не удалось получить ответ Quillon. Повторите попытку."},
      {"no tokens", 200, "{\"device_id\":\"x\"}", "Не удалось получить ответ Quillon. Повторите попытку."},
      {"server error", 500, "", "Ошибка сервера (500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The route refers to the current case and is replaced on each pass, so every page gets the
    // answer of its own row.
    routes[QStringLiteral("POST /auth/password")] = [&c](const ServiceCall&) {
      HttpResponse r;
      r.statusCode = c.status;
      r.body = c.body;
      return r;
    };
    auto login = page();
    login->switchLoginMethod();
    login->setEmail(QStringLiteral("user@quillon.test"));
    login->setPassword(QStringLiteral("p"));
    ASSERT_TRUE(settle(login->loginWithPassword()));
    EXPECT_EQ(login->errorText(), q(c.error));
    EXPECT_FALSE(api->session());
    EXPECT_TRUE(finished.empty());
  }
}

TEST_F(LoginTest, TelevisionCodeIsPolledUntilApprovedOrExpired) {
  // Counts down once per poll: the first takes it from 2 to 1 and is told to wait, the second
  // reaches 0 and gets the session, 12 seconds after the code was shown.
  int approvedAfter = 2;
  routes[QStringLiteral("POST /tv/request")] = [](const ServiceCall&) {
    return jsonResponse(200, {{"verification_uri", "https://api.quillon.test/tv"}, {"user_code", "AB12-CD34"},
                              {"device_code", "dc"}, {"device_secret", "ds"}, {"expires_in", 30}});
  };
  routes[QStringLiteral("POST /tv/token")] = [&approvedAfter](const ServiceCall& c) {
    EXPECT_EQ(*c.body, Json({{"device_code", "dc"}, {"device_secret", "ds"}}));
    if (--approvedAfter > 0) return jsonResponse(400, {{"error", "invalid_or_pending"}});
    return jsonResponse(200, sessionAnswer());
  };
  {
    auto tv = page(true);
    EXPECT_EQ(tv->title(), q("Подключить TV"));
    tv->start();
    ASSERT_TRUE(spinUntil([&] { return !tv->userCode().isEmpty(); }));
    EXPECT_EQ(tv->verificationUri(), u"https://api.quillon.test/tv");
    scheduler->advance(std::chrono::seconds(6));
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(tv->errorText(), QString());
    scheduler->advance(std::chrono::seconds(6));
    ASSERT_TRUE(spinUntil([this] { return !finished.empty(); }));
    EXPECT_TRUE(api->session());
  }
  // The first half left a session and a finished entry; both would make the second half pass or
  // fail for the wrong reason.
  ASSERT_TRUE(settle(api->clear()));
  finished.clear();
  // The route holds a reference to this variable, so the assignment restarts the countdown, now
  // far beyond the polls that fit into 30 seconds.
  approvedAfter = 100;
  auto tv = page(true);
  tv->start();
  ASSERT_TRUE(spinUntil([&] { return !tv->userCode().isEmpty(); }));
  // The 30-second lifetime plus one more poll interval, so the expiry is noticed wherever it falls
  // between two polls.
  scheduler->advance(std::chrono::seconds(36));
  EXPECT_EQ(tv->errorText(), q("Код истёк. Обновите QR-код."));
  EXPECT_FALSE(tv->polling());
  const int polls = count(QStringLiteral("POST /tv/token"));
  // Time for five more polls; an unchanged count shows that the timer really stopped.
  scheduler->advance(std::chrono::seconds(30));
  EXPECT_EQ(count(QStringLiteral("POST /tv/token")), polls);
}

// The address survives the switch, while the typed code and the challenge it belonged to are
// dropped.
TEST_F(LoginTest, SwitchingTheMethodStopsThePollAndClearsTheFields) {
  auto login = page();
  login->setEmail(QStringLiteral("user@quillon.test"));
  ASSERT_TRUE(settle(login->request()));
  login->setCode(QStringLiteral("12"));
  login->switchLoginMethod();
  EXPECT_FALSE(login->polling());
  EXPECT_FALSE(login->challengeActive());
  EXPECT_EQ(login->code(), QString());
  EXPECT_EQ(login->email(), u"user@quillon.test");
}

TEST(DeviceName, PrettyNameOfOsRelease) {
  struct Case {
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"PRETTY_NAME=Plain\\ Name\n", "Plain Name"},
      {"PRETTY_NAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
      {"NAME=Nothing\n", ""},
      {"PRETTY_NAME=\"bad\x01\"\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(prettyOsName(QString::fromUtf8(c.text)), QString::fromUtf8(c.name)) << c.text;
  // The rest of the name depends on the machine running the test, so only the prefix is checked.
  EXPECT_TRUE(deviceName().startsWith(QStringLiteral("Quillon ")));
}

}  // namespace
}  // namespace quillon
