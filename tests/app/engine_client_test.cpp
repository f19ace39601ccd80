/*
 * Runs DesktopHelperClient against a scripted engine process and, where QUILLON_ENGINE_PATH is
 * defined, against the engine of this build. The launcher counts its starts and the scripted
 * engine echoes the request line it got, so tests can check processes, ids and line format from
 * outside the client. Ids belong to one client and go up by request, so an expected id depends on
 * the requests made earlier in the same test. LineSplitter, which cuts a byte stream into lines,
 * is tested directly without a process.
 */
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <gtest/gtest.h>

#include "app/desktop/line_splitter.h"
#include "app/errors/errors.h"
#include "engine_client_support.h"
#include "model_cases.h"
#include "support/require.h"
#include "wait.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::q;
using testing::resultOf;

// Returns its argument unchanged; the parameter type is what turns a braced list at the call site
// into a Json object.
Json args(Json object) { return object; }

class EngineClient : public ::testing::Test {
 protected:
  // Has to stay declared before client, whose initializer copies or reads fake.launcher.
  testing::CountingLauncher fake = testing::countingLauncher(QStringLiteral(QUILLON_FAKE_ENGINE));
  std::unique_ptr<DesktopHelperClient> client = std::make_unique<DesktopHelperClient>(fake.launcher);

  // An echo result carries the request line as a string, so it needs a second parse to become an
  // object.
  Json lineOf(const Json& result) { return Json::parse(result["line"].get<std::string>()); }
};

TEST_F(EngineClient, RequestsDuringTheStartShareOneProcessAndGetIdsOneAndTwo) {
  // Neither future is awaited before both calls are made, so the second request meets a start
  // already under way and must not launch again.
  auto first = client->invoke(QStringLiteral("echo"));
  auto second = client->invoke(QStringLiteral("echo"));
  EXPECT_EQ(lineOf(resultOf(first))["id"], 1);
  EXPECT_EQ(lineOf(resultOf(second))["id"], 2);
  EXPECT_EQ(*fake.starts, 1);
}

TEST_F(EngineClient, RequestLineIsTheArgumentsThenIdThenMethod) {
  Json sent = lineOf(resultOf(client->invoke(QStringLiteral("echo"), args({{"b", 1}, {"method", "x"}, {"a", nullptr}}))));
  // The caller's "method" keeps its second place but its value "x" gives way to "echo", so
  // arguments cannot redirect a call. The new "id" goes to the end.
  EXPECT_EQ(sent.dump(), R"({"b":1,"method":"echo","a":null,"id":1})");
}

struct CodeCase {
  const char* label;
  Json code;  // null: no "code" member
  const char* expected;
};

class EngineErrorCodes : public EngineClient, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(EngineErrorCodes, KeepOnlyTheCodesTheAppActsOn) {
  Json request = Json::object();
  // A null code leaves the member out altogether, because the scripted engine copies any "code" it
  // finds into its reply.
  if (!GetParam().code.is_null()) request["code"] = GetParam().code;
  const EngineCallError e = failureOf<EngineCallError>(client->invoke(QStringLiteral("fail"), request));
  // Codes match as whole strings: "control_dns" passes, while "control_dns2", the number 5 and a
  // missing code all become "vpn".
  EXPECT_EQ(e.code(), q(GetParam().expected));
  EXPECT_EQ(e.message(), q("Не удалось выполнить действие VPN."));
}

// The label becomes part of the test name, so it must be unique and hold only characters gtest
// accepts there.
INSTANTIATE_TEST_SUITE_P(Codes, EngineErrorCodes,
                         ::testing::Values(CodeCase{"ConnectionTls", "control_connection_tls", "control_connection_tls"},
                                           CodeCase{"Dns", "control_dns", "control_dns"},
                                           CodeCase{"Operation", "operation", "vpn"}, CodeCase{"Absent", nullptr, "vpn"},
                                           CodeCase{"NotAText", 5, "vpn"}, CodeCase{"DnsLookalike", "control_dns2", "vpn"}),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(EngineClient, OutputThatIsNoReplyIsSkippedAndReadingGoesOn) {
  // Log lines, a JSON list, a reply with a byte that is not UTF-8 (never repaired into a
  // reply), a reply cut into pieces, a lone CR as line end, a reply for a stranger id.
  EXPECT_EQ(resultOf(client->invoke(QStringLiteral("noise"))), "clean");
  EXPECT_EQ(resultOf(client->invoke(QStringLiteral("split"))), "joined");
  // Nothing follows the CR, so a reader that waited to see whether an LF comes next would leave
  // this request hanging.
  EXPECT_EQ(resultOf(client->invoke(QStringLiteral("cr"))), "cr");
  // This is request 4, so the reply sent first carries id 1004 and matches nothing pending.
  EXPECT_EQ(resultOf(client->invoke(QStringLiteral("stranger"))), "own");
  // The four requests above used ids 1 to 4, and none of their stray output has shifted the count.
  EXPECT_EQ(lineOf(resultOf(client->invoke(QStringLiteral("echo"))))["id"], 5);
}

TEST_F(EngineClient, TimedOutRequestLeavesNothingAndItsLateReplyIsDropped) {
  // The limit of 2000 ms ends request 1 about 500 ms before the engine, asleep for 2500 ms, writes
  // its reply.
  client = std::make_unique<DesktopHelperClient>(fake.launcher, 2000ms);
  failureOf<TimeoutError>(client->invoke(QStringLiteral("late"), args({{"delayMs", 2500}})));
  // The next request is answered only after the late reply arrived; it gets its own.
  EXPECT_EQ(lineOf(resultOf(client->invoke(QStringLiteral("echo"))))["id"], 2);
}

TEST_F(EngineClient, EngineThatEndsFailsPendingRequestsAndStatusTurnsSynthetic) {
  // The engine reads lines in order, so it has taken this request and left it open by the time
  // "exit" ends the process.
  auto pending = client->invoke(QStringLiteral("never"));
  auto ending = client->invoke(QStringLiteral("exit"));
  for (const auto& f : {pending, ending}) {
    const EngineCallError e = failureOf<EngineCallError>(f);
    EXPECT_EQ(e.code(), QStringLiteral("vpn_stopped"));
    EXPECT_EQ(e.message(), q("Процесс VPN завершился. Подключитесь заново."));
  }
  const Json synthetic = Json::parse(
      R"({"state":"disconnected","errorKind":"runtime","error":"Процесс VPN завершился. Защита отключена. Подключитесь заново."})");
  // The client answers this itself and uses up no id, which is why the next request sent gets 3,
  // after "never" and "exit" took 1 and 2.
  EXPECT_EQ(resultOf(client->invoke(QStringLiteral("status"))), synthetic);
  EXPECT_EQ(*fake.starts, 1);  // status starts nothing

  // Any other method starts a new engine; ids go on; status stays synthetic until a connect.
  EXPECT_EQ(lineOf(resultOf(client->invoke(QStringLiteral("measureLatency"))))["id"], 3);
  EXPECT_EQ(*fake.starts, 2);
  EXPECT_EQ(resultOf(client->invoke(QStringLiteral("status"))), synthetic);
  resultOf(client->invoke(QStringLiteral("connect")));
  // Only the engine's own status has a "reason" member, so finding it proves the synthetic answer
  // is gone.
  EXPECT_EQ(resultOf(client->invoke(QStringLiteral("status")))["reason"], "");
}

TEST(EngineClientStart, FailedStartReachesTheCallerAndTheNextRequestTriesAgain) {
  auto missing = testing::countingLauncher(QStringLiteral("/nonexistent/quillon-vpn"));
  DesktopHelperClient client(missing.launcher);
  // The counter goes up before the launch is tried, so failed starts count too. A failure must not
  // be remembered: the second call launches again.
  failureOf<EngineStartError>(client.invoke(QStringLiteral("status")));
  failureOf<EngineStartError>(client.invoke(QStringLiteral("status")));
  EXPECT_EQ(*missing.starts, 2);
}

TEST(LineSplitter, LineEndsOfEveryKindAlsoAcrossReads) {
  LineSplitter s;
  std::vector<QByteArray> all;
  // "a\r" yields a at once, and the LF opening the next piece belongs to that CR, so it adds no
  // empty line. "\r\rc" then gives two empty lines and holds c back until its "\n".
  for (const char* piece : {"a\r", "\nb\n", "\r\rc", "\n", "d\r\n", "e"}) {
    auto lines = s.push(QByteArrayView(piece));
    all.insert(all.end(), lines.begin(), lines.end());
  }
  EXPECT_EQ(all, (std::vector<QByteArray>{"a", "b", "", "", "c", "d"}));
  EXPECT_EQ(s.rest(), QByteArray("e"));
}

#ifdef QUILLON_ENGINE_PATH
// The launcher the app uses takes the engine from the directory of the running program,
// which for this test is the build's program directory, where quillon-vpn also lands.
TEST(RealEngine, PlatformLauncherStartsTheEngineBesideTheProgram) {
  QUILLON_REQUIRE_ROOT("without it the engine is started through pkexec");
  // canonicalPath resolves symbolic links and is empty for a file that does not exist, so a
  // missing engine fails this condition too.
  QUILLON_REQUIRE(QFileInfo(QStringLiteral(QUILLON_ENGINE_PATH)).canonicalPath() ==
                      QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath(),
                  "the engine beside this test program");
  DesktopHelperClient client(platformEngineLauncher());
  EXPECT_EQ(resultOf(client.invoke(QStringLiteral("status")))["state"], "disconnected");
}

// The engine program of this build answers "status" and "disconnect" itself.
TEST(RealEngine, AnswersStatusAndDisconnectAndFailsOtherMethodsWithVpn) {
  auto real = testing::countingLauncher(QStringLiteral(QUILLON_ENGINE_PATH));
  DesktopHelperClient client(real.launcher);
  const Json status = resultOf(client.invoke(QStringLiteral("status")));
  EXPECT_EQ(status["state"], "disconnected");
  EXPECT_TRUE(status.contains("reason"));
  EXPECT_TRUE(resultOf(client.invoke(QStringLiteral("disconnect"))).is_null());
  const EngineCallError e = failureOf<EngineCallError>(client.invoke(QStringLiteral("noSuchMethod")));
  EXPECT_EQ(e.code(), QStringLiteral("vpn"));
  EXPECT_EQ(*real.starts, 1);
}
#endif

}  // namespace
}  // namespace quillon
