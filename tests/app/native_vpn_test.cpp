/*
 * Runs the static NativeVpn calls against a fake engine program and checks what goes out and how
 * answers and failures come back. A call passes through the client installed in WindowsVpn, which
 * launches the engine when it is needed. The fake engine echoes requests and reacts to special
 * paths and methods, so a test picks a failure by the path it asks for. The launcher counts
 * starts, which shows whether a call reached the engine or made a new one.
 */
#include <gtest/gtest.h>

#include "app/errors/errors.h"
#include "app/vpn/native_vpn.h"
#include "engine_client_support.h"
#include "model_cases.h"
#include "wait.h"

namespace quillon {
namespace {

using testing::failureOf;
using testing::q;
using testing::resultOf;

class NativeVpnTest : public ::testing::Test {
 protected:
  // The client is shared static state, so each test installs its own and TearDown() removes it
  // before the next.
  void SetUp() override { WindowsVpn::useClient(std::make_shared<DesktopHelperClient>(fake.launcher)); }
  void TearDown() override { WindowsVpn::useClient(nullptr); }
  testing::CountingLauncher fake = testing::countingLauncher(QStringLiteral(QUILLON_FAKE_ENGINE));
};

TEST_F(NativeVpnTest, ControlRequestLineAndResponse) {
  HttpResponse r = resultOf(NativeVpn::control(QStringLiteral("/me"), QStringLiteral("GET"), std::nullopt, QStringLiteral("T")));
  EXPECT_EQ(r.statusCode, 201);
  // The body is the echoed request line. The HTTP verb travels as "httpMethod" because "method"
  // already names the engine request.
  EXPECT_EQ(Json::parse(r.body.toStdString()).dump(),
            R"({"path":"/me","method":"controlRequest","body":null,"token":"T","id":1,"httpMethod":"GET"})");
  EXPECT_EQ(r.contentLength, r.body.size());
  EXPECT_EQ(r.headers.at(QStringLiteral("content-type")), QStringLiteral("application/json; charset=utf-8"));

  HttpResponse posted = resultOf(
      NativeVpn::control(QStringLiteral("/auth/refresh"), QStringLiteral("POST"), Json{{"refresh_token", "r"}}));
  // The JSON body is sent as a string with escaped quotes, an omitted token as null, and the id
  // goes on from 1 to 2 on the same client.
  EXPECT_EQ(Json::parse(posted.body.toStdString()).dump(),
            R"({"path":"/auth/refresh","method":"controlRequest","body":"{\"refresh_token\":\"r\"}","token":null,"id":2,"httpMethod":"POST"})");
}

TEST_F(NativeVpnTest, ResultWithoutStatusOrBodyIs503WithAnEmptyBody) {
  // An answer lacking its members is treated as an unavailable service, but a null result is a
  // TypeError.
  HttpResponse r = resultOf(NativeVpn::control(QStringLiteral("/empty")));
  EXPECT_EQ(r.statusCode, 503);
  EXPECT_TRUE(r.body.isEmpty());
  EXPECT_EQ(r.contentLength, 0);
  failureOf<TypeError>(NativeVpn::control(QStringLiteral("/null")));
}

TEST_F(NativeVpnTest, ChannelFailuresBecomeApiErrorsWithTheirTexts) {
  // The part after /code/ is the error code the engine fails with. DNS and connection failures
  // have texts of their own; "operation" shows the general one.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/code/control_dns",
       "Windows не смог определить адрес сервиса Quillon. Повторите попытку или проверьте подключение через другую сеть."},
      {"/code/control_connection_refused",
       "Не удалось установить защищённое соединение с Quillon. Повторите попытку или проверьте подключение через другую сеть."},
      {"/code/operation", "Не удалось связаться с сервисом Quillon. Проверьте интернет и повторите попытку."},
  };
  for (const auto& [path, message] : cases) {
    const ApiError e = failureOf<ApiError>(NativeVpn::control(q(path)));
    EXPECT_EQ(e.message(), q(message)) << path;
    // Zero marks a failure in which no HTTP status was received.
    EXPECT_EQ(e.statusCode(), 0);
  }
}

TEST_F(NativeVpnTest, EngineThatStoppedOrCannotStart) {
  auto pending = NativeVpn::control(QStringLiteral("/x"));
  resultOf(pending);
  // Ends the engine process, so the call that asked for it fails too.
  failureOf<EngineCallError>(NativeVpn::invoke(QStringLiteral("exit")));
  // The next call starts a new engine and succeeds.
  EXPECT_EQ(resultOf(NativeVpn::control(QStringLiteral("/x"))).statusCode, 201);

  // A launcher with no program behind it: the start failure surfaces as an ApiError with a text
  // for the user.
  auto missing = testing::countingLauncher(QStringLiteral("/nonexistent/quillon-vpn"));
  WindowsVpn::useClient(std::make_shared<DesktopHelperClient>(missing.launcher));
  EXPECT_EQ(failureOf<ApiError>(NativeVpn::control(QStringLiteral("/me"))).message(),
            q("Не удалось запустить сетевой модуль Quillon. Перезапустите приложение и повторите попытку."));
}

TEST_F(NativeVpnTest, StoppedEngineDuringAControlCall) {
  // Stays unanswered on purpose, to be in flight when the engine ends.
  auto never = NativeVpn::invoke(QStringLiteral("never"));
  auto control = NativeVpn::control(QStringLiteral("/code/none"));  // answered: the engine is alive
  failureOf<ApiError>(control);
  auto exit = NativeVpn::invoke(QStringLiteral("exit"));
  failureOf<EngineCallError>(never);
  failureOf<EngineCallError>(exit);
  // Losing the engine fails the open calls without starting another; a restart waits for the next
  // call.
  EXPECT_EQ(*fake.starts, 1);
}

TEST_F(NativeVpnTest, ConnectSendsTheCheckedOutboundAndRefusesUnencryptedServers) {
  // No security parameter in the link, so the check refuses the node before an engine is even
  // launched.
  Node plain(QStringLiteral("vless://") + q(testing::kUuid) + QStringLiteral("@h.io:443#n"), QStringLiteral("n"));
  EXPECT_EQ(failureOf<FormatError>(NativeVpn::connect(plain, true)).message(),
            q("Сервер не шифрует VPN-соединение. Выберите профиль с TLS, Reality или шифрованием VLESS."));
  EXPECT_EQ(*fake.starts, 0);  // nothing reached the engine

  // The same link with security=tls passes the check and is sent.
  Node tls(QStringLiteral("vless://") + q(testing::kUuid) + QStringLiteral("@h.io:443?security=tls#n"), QStringLiteral("n"));
  ASSERT_TRUE(testing::settle(NativeVpn::connect(tls, true)));
  EXPECT_EQ(resultOf(NativeVpn::status())["state"], "disconnected");
}

TEST_F(NativeVpnTest, DisconnectAndStatus) {
  EXPECT_EQ(resultOf(NativeVpn::status()), Json::parse(R"({"state":"disconnected","reason":""})"));
  EXPECT_FALSE(resultOf(NativeVpn::disconnect()).is_null());  // the stand-in echoes
}

}  // namespace
}  // namespace quillon
