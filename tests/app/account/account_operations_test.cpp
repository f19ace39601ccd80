// The account's operations on the home controller: refresh, logout, a revoked session,
// devices, deletion and the purchase's return, against a service scripted in the test.

#include "account_fixture.h"
#include "app/access_presentation.h"

namespace quillon {
namespace {

using testing::drain;
using testing::settle;
using testing::spinUntil;

using testing::AccountTest;
using testing::jsonResponse;
using testing::meAnswer;
using testing::q;
using testing::sessionAnswer;
using testing::ServiceCall;

// Null means there is no account subscription; the tests use it both to wait for the first refresh
// and to check that signing out removed the account.
const Subscription* account(const HomeController& home) { return home.accountSubscription(); }

TEST_F(AccountTest, RefreshBuildsTheAccountSubscriptionFromMe) {
  startAccount();
  // The start does not wait for the account refresh, so the subscription may appear later.
  ASSERT_TRUE(spinUntil([this] { return account(*home) != nullptr; }));
  const Subscription& s = *account(*home);
  EXPECT_EQ(s.id, u"quillon");
  EXPECT_EQ(s.name, u"Quillon");
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].name(), q("Нидерланды"));
  // The scripted answer says 1.9 bytes.
  EXPECT_EQ(s.usage.upload, 1);  // truncated
  EXPECT_EQ(s.usage.total, 100);
  EXPECT_EQ(s.accessState, u"active");
  EXPECT_EQ(s.capabilities["wireguard_available"], true);
  EXPECT_EQ(home->email(), u"user@quillon.test");
  EXPECT_FALSE(home->accountDataSaved());
  // Stored, so that a restart shows it before the service answers.
  EXPECT_NE(storage->values[QStringLiteral("subscriptions")].indexOf(QStringLiteral("\"quillon\"")), -1);
}

// Holding "/me" keeps the first refresh running for as long as the test needs to start others
// beside it.
TEST_F(AccountTest, RefreshesNeverOverlapAndAManualOneAsksAgainAfterTheRunningOne) {
  held.insert(QStringLiteral("GET /me"));
  startAccount();
  ASSERT_TRUE(spinUntil([this] { return count(QStringLiteral("GET /me")) == 1; }));
  // An automatic refresh while one runs is dropped; a manual one waits for it and runs anew.
  run(home->refreshAccount());
  // The future is kept rather than run to its end, because it cannot finish before both answers
  // are released.
  const async::Future<void> manual = home->refreshAccount(true);
  drain();
  EXPECT_EQ(count(QStringLiteral("GET /me")), 1);
  release(QStringLiteral("GET /me"));
  ASSERT_TRUE(spinUntil([this] { return count(QStringLiteral("GET /me")) == 2; }));
  // The first answer must not complete the manual refresh: the user asked after that request was
  // sent, so only the second answer is new enough. The key is still held, which is why that one
  // waits as well.
  EXPECT_FALSE(manual.isReady());
  release(QStringLiteral("GET /me"));
  ASSERT_TRUE(settle(manual));
  EXPECT_EQ(count(QStringLiteral("GET /me")), 2);
  EXPECT_FALSE(home->refreshingAccount());
}

// An answer belongs to the session that asked for it. Applying it after the session changed would
// show one account's data under another's sign-in.
TEST_F(AccountTest, AnAnswerForAnotherSessionChangesNothing) {
  held.insert(QStringLiteral("GET /me"));
  startAccount();
  ASSERT_TRUE(spinUntil([this] { return count(QStringLiteral("GET /me")) == 1; }));
  // Another device's session is saved while "/me" of the first is on its way.
  ASSERT_TRUE(settle(api->save(sessionAnswer("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"))));
  release(QStringLiteral("GET /me"));
  // The checks below expect nothing to be there, so they would pass too early if the refresh had
  // not finished.
  ASSERT_TRUE(spinUntil([this] { return !home->refreshingAccount(); }));
  EXPECT_EQ(account(*home), nullptr);
  EXPECT_FALSE(home->email().has_value());
}

// A failure is shown when the user asked for the refresh or when there is no stored account to
// fall back on. An automatic failure with stored data stays silent, though the data is still
// marked as saved.
TEST_F(AccountTest, RefreshFailuresSpeakWhenAskedOrWhenNothingIsStored) {
  struct Case {
    const char* name;
    bool stored;
    bool manual;
    bool banner;
  };
  for (const Case& c : {Case{"automatic, account stored", true, false, false}, Case{"manual, account stored", true, true, true},
                        Case{"automatic, nothing stored", false, false, true}}) {
    SCOPED_TRACE(c.name);
    fresh();
    // Stored before the start, so that the controller loads it as the account it knew from the
    // last run.
    if (c.stored) {
      Subscription s;
      s.id = QStringLiteral("quillon");
      s.name = QStringLiteral("Quillon");
      s.quillon = true;
      s.accessState = QStringLiteral("active");
      storeSubscriptions({s});
    }
    // Set after fresh, which restores a successful "/me", and before the start, whose own refresh
    // must fail already.
    routes[QStringLiteral("GET /me")] = [](const ServiceCall&) { return jsonResponse(500, Json::object()); };
    startAccount();
    // Waits for the start's refresh to fail completely; otherwise the manual one below could
    // overlap it.
    ASSERT_TRUE(spinUntil([this] { return count(QStringLiteral("GET /me")) >= 1 && !home->refreshingAccount(); }));
    if (c.manual) run(home->refreshAccount(true));
    EXPECT_TRUE(home->accountDataSaved());
    const QString expected = q("Не удалось обновить доступ. Ошибка сервера (500)");
    // Compares the match itself with the expected flag, so the silent case checks that this text
    // is absent.
    EXPECT_EQ(home->messageText() == expected, c.banner) << home->messageText().toStdString();
  }
}

// The order matters to the user: once the service drops the device, a tunnel over the account has
// no right to go on. The order is read from the number of engine requests recorded with the
// DELETE.
TEST_F(AccountTest, LogoutStopsTheTunnelBeforeItAsksTheService) {
  startAccount();
  ASSERT_TRUE(spinUntil([this] { return account(*home) != nullptr; }));
  run(home->toggle(true));
  ASSERT_TRUE(home->connected());
  // A prefix route: the device id is part of the path, and the check below confirms that it is the
  // one from the stored session.
  routes[QStringLiteral("DELETE /devices/")] = [](const ServiceCall&) { return jsonResponse(200, Json::object()); };
  run(home->guard([this] { return home->logoutAccount(); }));
  auto it = std::find_if(calls.begin(), calls.end(), [](const ServiceCall& c) { return c.key.startsWith(QStringLiteral("DELETE /devices/")); });
  ASSERT_NE(it, calls.end());
  EXPECT_EQ(it->key, QStringLiteral("DELETE /devices/dddddddddddddddddddddddddddddddddddddddddd1"));
  // Before the service heard of it: the disconnect, and then a status read.
  std::vector<QString> before;
  // Takes only the engine requests made before the DELETE; a disconnect sent afterwards would not
  // be in this list.
  for (size_t i = 0; i < it->engineRequestsBefore; ++i) before.push_back(fromUtf8(engine->requests[i].value("method", "")));
  auto disconnect = std::find(before.begin(), before.end(), QStringLiteral("disconnect"));
  ASSERT_NE(disconnect, before.end());
  // The search starts at the disconnect, so a status read from before it does not count.
  EXPECT_NE(std::find(disconnect, before.end(), QStringLiteral("status")), before.end());
  EXPECT_FALSE(home->signedIn());
  EXPECT_EQ(account(*home), nullptr);
  EXPECT_FALSE(home->email().has_value());
  EXPECT_EQ(home->noticeText(), q("Вы вышли из Quillon на этом устройстве. Аккаунт сохранён."));
  EXPECT_FALSE(storage->values.count(QStringLiteral("session")));
}

// Signing out on this device succeeds whatever the service answers; the answer only selects the
// notice. A 401 counts as confirmed, while a 500 leaves the session's fate open and the notice
// says so.
TEST_F(AccountTest, LogoutNoticeByTheServiceAnswer) {
  struct Case {
    const char* name;
    int status;
    const char* notice;
  };
  const Case cases[] = {
      {"deleted", 200, "Вы вышли из Quillon на этом устройстве. Аккаунт сохранён."},
      // The session is gone already: the service has ended it.
      {"401", 401, "Вы вышли из Quillon на этом устройстве. Аккаунт сохранён."},
      {"500", 500,
       "Вы вышли из Quillon на этом устройстве, VPN отключён. Сервер не подтвердил отзыв сессии; она может оставаться в "
       "списке устройств до истечения срока."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const int status = c.status;
    // The status is captured by value, as the route is called later, from within the logout.
    routes[QStringLiteral("DELETE /devices/")] = [status](const ServiceCall&) {
      return jsonResponse(status, status == 401 ? Json{{"error", "unauthorized"}} : Json::object());
    };
    // A 401 would renew the tokens first; that fails too, as for a session that ended.
    routes[QStringLiteral("POST /auth/refresh")] = [](const ServiceCall&) { return jsonResponse(401, {{"error", "unauthorized"}, {"session_state", "revoked"}}); };
    startAccount();
    ASSERT_TRUE(spinUntil([this] { return account(*home) != nullptr; }));
    run(home->guard([this] { return home->logoutAccount(); }));
    EXPECT_EQ(home->noticeText(), q(c.notice));
    // Even the unconfirmed logout is told as a notice and not as an error.
    EXPECT_EQ(home->messageText(), QString());
    EXPECT_FALSE(home->signedIn());
    EXPECT_EQ(account(*home), nullptr);
  }
}

// If another session is saved while the logout waits for the service, the logout must not remove
// it. The user sees a message, and the account stays signed in.
TEST_F(AccountTest, LogoutReportsAnAccountThatChangedMeanwhile) {
  startAccount();
  ASSERT_TRUE(spinUntil([this] { return account(*home) != nullptr; }));
  // The full key is held and routed, since release does not try prefix routes.
  held.insert(QStringLiteral("DELETE /devices/dddddddddddddddddddddddddddddddddddddddddd1"));
  routes[QStringLiteral("DELETE /devices/dddddddddddddddddddddddddddddddddddddddddd1")] = [](const ServiceCall&) {
    return jsonResponse(200, Json::object());
  };
  // Kept as a future, because the logout cannot finish until its DELETE is released.
  const async::Future<void> out = home->guard([this] { return home->logoutAccount(); });
  ASSERT_TRUE(spinUntil([this] { return !holding[QStringLiteral("DELETE /devices/dddddddddddddddddddddddddddddddddddddddddd1")].empty(); }));
  // The DELETE for the first device is on its way at this point, so the change falls between the
  // request and its answer.
  ASSERT_TRUE(settle(api->save(sessionAnswer("fffffffffffffffffffffffffffffffffffffffffff"))));
  release(QStringLiteral("DELETE /devices/dddddddddddddddddddddddddddddddddddddddddd1"));
  ASSERT_TRUE(settle(out));
  EXPECT_EQ(home->messageText(), q("Аккаунт изменился во время выхода. Повторите действие для текущего аккаунта."));
  EXPECT_TRUE(home->signedIn());
  EXPECT_NE(account(*home), nullptr);
}

// The end of the account's session concerns its own servers only. A tunnel over an imported
// subscription has nothing to do with it and must survive.
TEST_F(AccountTest, ARevokedSessionDisconnectsOnlyAnAccountTunnel) {
  for (const bool overAccount : {true, false}) {
    SCOPED_TRACE(overAccount ? "account tunnel" : "external tunnel");
    fresh();
    // The imported subscription is stored before the start and so takes index 0; the account's is
    // added behind it at index 1.
    storeSubscriptions({testing::external("own", {"own.example"})});
    routes[QStringLiteral("POST /auth/refresh")] = [](const ServiceCall&) {
      return jsonResponse(401, {{"error", "unauthorized"}, {"session_state", "revoked"}});
    };
    startAccount();
    ASSERT_TRUE(spinUntil([this] { return account(*home) != nullptr; }));
    run(home->selectServer(overAccount ? 1 : 0, 0));
    run(home->toggle(true));
    ASSERT_TRUE(home->connected());
    const QString chosen = home->current()->id;
    // Changed only now, so that the start and the connection still work. The 401 makes the client
    // renew its tokens, and the refresh route above answers that the session is revoked.
    routes[QStringLiteral("GET /me")] = [](const ServiceCall&) { return jsonResponse(401, {{"error", "unauthorized"}}); };
    run(home->refreshAccount(true));
    ASSERT_TRUE(spinUntil([this] { return home->noticeText() == q("Сессия на этом устройстве завершена. Войдите по email, чтобы вернуться."); }));
    EXPECT_FALSE(home->signedIn());
    EXPECT_EQ(account(*home), nullptr);
    EXPECT_EQ(home->connected(), !overAccount);
    // Counted at the engine as well: one disconnect for the account tunnel, and none for the
    // other, which a quick reconnect would otherwise hide.
    EXPECT_EQ(engine->requestsOf("disconnect").size(), overAccount ? 1u : 0u);
    if (!overAccount) {
      // Removing the account from the list must not move the selection off the connected server.
      EXPECT_EQ(home->current()->id, chosen);
    }
  }
}

// Covers the rows as shown, a double request to sign a device out, and a sign-out that fails.
TEST_F(AccountTest, DevicesDialogRevokesAnotherDeviceOnce) {
  startAccount();
  ASSERT_TRUE(spinUntil([this] { return account(*home) != nullptr; }));
  // The three rows differ on purpose: the current device, one without a name and with a number as
  // its time, and one with an empty name and an unreadable time.
  routes[QStringLiteral("GET /devices")] = [](const ServiceCall&) {
    return jsonResponse(200, {{"devices", Json::array({{{"id", "me"}, {"name", "Quillon Debian"}, {"current", true}, {"created_at", "2026-01-01T10:00:00Z"}},
                                                      {{"id", "tv 1"}, {"current", false}, {"created_at", 1767261600000}},
                                                      {{"id", "old"}, {"name", ""}, {"current", false}, {"created_at", "yesterday"}}})}});
  };
  // The id "tv 1" contains a space, which the path must carry as %20.
  const QString revokeKey = QStringLiteral("DELETE /devices/tv%201");
  held.insert(revokeKey);
  routes[revokeKey] = [](const ServiceCall&) { return jsonResponse(200, Json::object()); };
  DevicesState* shown = nullptr;
  int dialog = 0;
  // The hook keeps the dialog open and takes its state object from the arguments, as the user
  // interface would.
  onDialog[QStringLiteral("devices")] = [&](int id, const QVariantMap& args) {
    dialog = id;
    shown = qobject_cast<DevicesState*>(args.value(QStringLiteral("state")).value<QObject*>());
  };
  // The future ends when the dialog is answered, at the bottom of the test.
  const async::Future<void> opened = home->guard([this] { return home->devices(); });
  ASSERT_TRUE(spinUntil([&] { return shown != nullptr; }));
  const QVariantList rows = shown->rows();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0].toMap()[QStringLiteral("subtitle")].toString(), q("Это устройство"));
  EXPECT_EQ(rows[1].toMap()[QStringLiteral("title")].toString(), u"Quillon");
  // Drops the six characters of the prefix from the label and puts the expected prefix in front,
  // so both the prefix and the date are checked.
  EXPECT_EQ(rows[1].toMap()[QStringLiteral("subtitle")].toString(), q("Вход: ") + signInLabel(QVariant(1767261600000.0)).mid(6));
  EXPECT_EQ(rows[2].toMap()[QStringLiteral("subtitle")].toString(), q("Вход: дата неизвестна"));

  // The second call comes before the first has an answer, like a double click, and must not send a
  // request of its own.
  const async::Future<void> first = shown->revoke(QStringLiteral("tv 1"));
  const async::Future<void> second = shown->revoke(QStringLiteral("tv 1"));
  drain();
  EXPECT_TRUE(shown->revoking(QStringLiteral("tv 1")));
  EXPECT_EQ(count(revokeKey), 1);
  release(revokeKey);
  ASSERT_TRUE(settle(first));
  EXPECT_EQ(shown->rows().size(), 2);
  // Counted again after the answer, in case the second call had merely been waiting for the first.
  EXPECT_EQ(count(revokeKey), 1);

  // A failed sign-out keeps the row and says so.
  routes[QStringLiteral("DELETE /devices/old")] = [](const ServiceCall&) { return jsonResponse(500, Json::object()); };
  ASSERT_TRUE(settle(shown->revoke(QStringLiteral("old"))));
  EXPECT_EQ(shown->rows().size(), 2);
  EXPECT_EQ(shown->errorText(), q("Не удалось выполнить выход. Повторите попытку."));
  // Closes the dialog, without which the devices operation would not end.
  home->answerDialog(dialog, QVariant());
  ASSERT_TRUE(settle(opened));
}

TEST_F(AccountTest, SignInTimesAreLocalAndUnreadableOnesSaySo) {
  // Zero is a real time, the start of the epoch, and must not be taken for a missing one.
  const QString fromNumber = signInLabel(QVariant(qlonglong(0)));
  EXPECT_EQ(fromNumber, q("Вход: ") + dateTimeLabel(DateTime{0}));
  EXPECT_EQ(signInLabel(QVariant(QStringLiteral("2026-03-05T09:07:00Z"))), q("Вход: ") + dateTimeLabel(*parseIso8601(QStringLiteral("2026-03-05T09:07:00Z"))));
  // Nothing, a text that is no date, a boolean that must not count as 1, and a number far beyond
  // any date.
  for (const QVariant& bad : {QVariant(), QVariant(QStringLiteral("soon")), QVariant(true), QVariant(1e300)})
    EXPECT_EQ(signInLabel(bad), q("Вход: дата неизвестна"));
}

// Walks the whole deletion: the confirmation dialog, the emailed code with two failed attempts,
// then the sign-out. The account's tunnel is up from the start, so the test also sees it go down.
TEST_F(AccountTest, DeletionWithTheEmailedCode) {
  startAccount();
  ASSERT_TRUE(spinUntil([this] { return account(*home) != nullptr; }));
  run(home->selectServer(0, 0));
  run(home->toggle(true));
  // The challenge id given here must come back with the code in the next request.
  routes[QStringLiteral("POST /account/deletion/confirmation")] = [](const ServiceCall& c) {
    EXPECT_EQ(c.body, Json({{"confirm", true}}));
    return jsonResponse(200, {{"challenge_id", "ch-1"}});
  };
  routes[QStringLiteral("POST /account/deletion")] = [](const ServiceCall& c) {
    // A wrong code is refused before the body is compared, so the failed attempt does not trip the
    // strict check below.
    if (c.body->value("code", "") != "123456") return jsonResponse(400, {{"error", "invalid_deletion_confirmation"}});
    EXPECT_EQ(*c.body, Json({{"confirm", true}, {"challenge_id", "ch-1"}, {"code", "123456"}}));
    // 23:30 at five hours behind UTC is already 04:30 on 5 April in UTC, so a converted date would
    // read 05.04.2026.
    return jsonResponse(200, {{"deadline_at", "2026-04-04T23:30:00-05:00"}});
  };
  // The first dialog is answered from the queue; the second has a hook, because the test works its
  // form by hand.
  answers[QStringLiteral("accountConfirm")] = {true};
  DeletionEmailState* form = nullptr;
  int dialog = 0;
  onDialog[QStringLiteral("deletionEmail")] = [&](int id, const QVariantMap& args) {
    dialog = id;
    form = qobject_cast<DeletionEmailState*>(args.value(QStringLiteral("state")).value<QObject*>());
    // Plays the user interface's part of closing the dialog once the form has finished;
    // requestAccountDeletion waits for that.
    QObject::connect(form, &DeletionEmailState::finished, home.get(), [this, id](QString) { home->answerDialog(id, QVariant()); });
  };
  const async::Future<void> asked = home->requestAccountDeletion();
  ASSERT_TRUE(spinUntil([&] { return form != nullptr; }));
  // Non-digits are dropped as they are entered: "12a45" leaves four digits, too few to submit.
  form->setCode(QStringLiteral("12a45"));
  EXPECT_EQ(form->code(), u"1245");
  ASSERT_TRUE(settle(form->submit()));
  EXPECT_EQ(form->errorText(), q("Введите 6 цифр из письма"));
  // The short code is refused locally, so it does not cost an attempt at the service.
  EXPECT_EQ(count(QStringLiteral("POST /account/deletion")), 0);
  form->setCode(QStringLiteral("654321"));
  ASSERT_TRUE(settle(form->submit()));
  EXPECT_EQ(form->errorText(), q("Код неверный, истёк или уже использован. Проверьте письмо или запросите новый код."));
  // After a refusal the form must accept another attempt.
  EXPECT_FALSE(form->submitting());
  form->setCode(QStringLiteral("123456"));
  ASSERT_TRUE(settle(form->submit()));
  ASSERT_TRUE(settle(asked));
  (void)dialog;
  EXPECT_FALSE(home->signedIn());
  EXPECT_EQ(account(*home), nullptr);
  // The date as written, not moved into local time.
  EXPECT_EQ(home->noticeText(), q("Запрос удаления сохранён. Данные ещё не удалены. Удалим не позднее 04.04.2026. Подтверждение придёт на email аккаунта."));
  EXPECT_FALSE(home->connected());
}

// The payment happens in the browser, so the app learns of it only through a later expiry in
// "/me". It announces success if that expiry arrives within the window after the page was opened.
TEST_F(AccountTest, APurchaseShowsOnceItsExpiryArrivesWithinHalfAnHour) {
  struct Case {
    const char* name;
    std::chrono::minutes after;
    const char* expires;
    bool shown;
  };
  // The start sees an expiry of 2099-01-01. A later date after 5 minutes is a purchase, the same
  // date is not, and after 31 minutes a later date is no longer linked to the payment.
  const Case cases[] = {
      {"later expiry within the window", std::chrono::minutes(5), "2099-06-01T00:00:00Z", true},
      {"the same expiry", std::chrono::minutes(5), "2099-01-01T00:00:00Z", false},
      {"after the window", std::chrono::minutes(31), "2099-06-01T00:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    startAccount();
    ASSERT_TRUE(spinUntil([this] { return account(*home) != nullptr; }));
    home->openWebPayment(QStringLiteral("https://api.quillon.test/pay/1"));
    ASSERT_EQ(opened.size(), 1u);
    // The automatic refreshes meanwhile see the old expiry; the purchase lands just before the last one.
    scheduler->advance(c.after);
    // Time has passed but the expiry has not changed, so nothing may be announced yet.
    EXPECT_EQ(home->successSerial(), 0);
    const std::string expires = c.expires;
    routes[QStringLiteral("GET /me")] = [expires](const ServiceCall&) {
      Json me = meAnswer();
      // Only the expiry differs from the first answer, so nothing else can cause the announcement.
      me["access"]["expires_at"] = expires;
      return jsonResponse(200, me);
    };
    run(home->refreshAccount(true));
    // Compared with the flag, so the other two cases check that the title is absent.
    EXPECT_EQ(home->successTitle() == q("Тариф активирован"), c.shown);
    if (c.shown) {
      EXPECT_EQ(home->successBody(), q("Доступ обновлён — можно подключаться."));
      // The announcement goes away by itself; the fake scheduler makes the seven seconds pass at
      // once.
      scheduler->advance(std::chrono::seconds(7));
      EXPECT_EQ(home->successTitle(), QString());
    }
  }
}

// The failure is thrown straight from the call, not delivered through a future, so callers have to
// catch it.
TEST_F(AccountTest, APaymentPageThatDoesNotOpenFails) {
  startAccount();
  browserWorks = false;
  try {
    home->openWebPayment(QStringLiteral("https://api.quillon.test/pay/1"));
    // Reached only if nothing was thrown, which would otherwise let the test pass.
    ADD_FAILURE() << "no failure";
  } catch (const FormatError& e) {
    // Checks the start of the message only and leaves the rest of its wording open.
    EXPECT_TRUE(e.message().startsWith(q("Не удалось открыть ")));
  }
}

}  // namespace
}  // namespace quillon
