// The engine program itself, driven over its standard streams.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "engine_process.h"
#include "nested_json.h"

using nlohmann::json;
using quillon::testing::runEngine;

namespace {

// json::parse throws on a line that is not JSON, so stray output from the engine fails the calling
// test.
std::vector<json> replies(const std::string& output) {
  std::vector<json> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

// Builds a status request without its line feed. A nonzero padTo stretches the line to exactly
// that many bytes, unless it is already longer.
std::string statusLine(std::int64_t id, std::size_t padTo = 0) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":"status","pad":")";
  // The 2 leaves room for the closing quote and brace. With id 1 the text so far is 33 bytes, so
  // padTo 40 adds 5 letters and ends at 33 + 5 + 2 = 40.
  if (padTo > line.size() + 2) line += std::string(padTo - line.size() - 2, 'p');
  return line + "\"}";
}

}  // namespace

TEST(EngineProcess, AnswersEachServedLineAndExitsZeroAtEndOfInput) {
  auto run = runEngine(
      "\n"
      "[1]\n"
      R"({"id":"1","method":"status"})" "\n"
      R"({"method":"status"})" "\n"
      R"({"id":7,"method":"no-such-method"})" "\n"
      R"({"id":8,"method":"disconnect"})" "\r\n"
      R"({"id":9,"method":"status"})");
  EXPECT_EQ(run.exitCode, 0);
  auto got = replies(run.output);
  // Seven lines go in and four replies come out. The empty line, the array and the request with a
  // text id get no answer, while the request without an id is answered as id 0. A CR LF ending and
  // a last line without a line feed are both served.
  ASSERT_EQ(got.size(), 4u) << run.output;
  std::map<std::int64_t, json> byId;
  // Keyed by id so that the checks do not depend on the order of the replies.
  for (auto& r : got) byId[r["id"].get<std::int64_t>()] = r;
  EXPECT_EQ(byId[0]["result"], json::parse(R"({"state":"disconnected","reason":""})"));
  EXPECT_EQ(byId[7], json::parse(R"({"id":7,"result":null,"error":"VPN operation failed","code":"operation"})"));
  EXPECT_EQ(byId[8], json::parse(R"({"id":8,"result":null})"));
  EXPECT_EQ(byId[9]["result"]["state"], "disconnected");
}

TEST(EngineProcess, LongestLineIsServedAndOneByteMoreEndsTheEngine) {
  // One byte short of 2 MiB, so that the line and its line feed together come to exactly 2 MiB.
  const std::size_t longest = 2 * 1024 * 1024 - 1;
  auto served = runEngine(statusLine(1, longest) + "\n" + statusLine(2) + "\n");
  EXPECT_EQ(served.exitCode, 0);
  auto got = replies(served.output);
  ASSERT_EQ(got.size(), 2u);

  // The over-long line ends the engine even though its input stays open; what follows it is
  // never read, while the reply to the line before it still arrives.
  auto ended = runEngine(statusLine(1) + "\n" + statusLine(2, longest + 1) + "\n" + statusLine(3) + "\n",
                         /*keepInputOpen=*/true);
  // Passing the limit is an orderly end: the exit code is 0, not the -1 that runEngine leaves
  // after a timeout.
  EXPECT_EQ(ended.exitCode, 0);
  auto rest = replies(ended.output);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["id"], 1);
}

TEST(EngineProcess, ManySideBySideRequestsAllGetTheirOwnReply) {
  std::string input;
  for (int i = 1; i <= 200; ++i) input += statusLine(i) + "\n";
  input += R"({"id":1000,"method":"disconnect"})" "\n";
  auto run = runEngine(input);
  EXPECT_EQ(run.exitCode, 0);
  std::set<std::int64_t> ids;
  for (auto& r : replies(run.output)) ids.insert(r["id"].get<std::int64_t>());
  // 200 status requests and one disconnect make 201. A set drops repeats, so this size means no id
  // went unanswered.
  EXPECT_EQ(ids.size(), 201u);
  EXPECT_TRUE(ids.count(1000));
}

// Hostile connect lines are refused with the outbound's failure; the engine serves on.
TEST(EngineProcess, OutboundsNestedDeeplyAreRefusedAndTheEngineServesOn) {
  using quillon::testing::nestedJson;
  // One line nests objects under streamSettings and the other nests arrays under settings, each
  // 50000 levels deep, so both kinds of bracket and both places are covered.
  const std::string lines[] = {
      R"({"id":1,"method":"connect","killSwitch":true,"outbound":{"protocol":"vless","streamSettings":)" +
          nestedJson(50000, "{\"a\":", "}") + "}}",
      R"({"id":2,"method":"connect","outbound":{"protocol":"vless","settings":{"x":)" + nestedJson(50000, "[", "]") + "}}}",
  };
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  input += R"({"id":3,"method":"status"})" "\n";
  auto run = runEngine(input);
  EXPECT_EQ(run.exitCode, 0);
  std::map<std::int64_t, json> byId;
  for (auto& r : replies(run.output)) byId[r["id"].get<std::int64_t>()] = r;
  // Only the start of the output is printed, to keep a failure message readable.
  ASSERT_EQ(byId.size(), 3u) << run.output.substr(0, 400);
  for (std::int64_t id : {1, 2}) {
    // The reply gives the general failure only; it does not say that nesting was the cause.
    json want = {{"id", id}, {"result", nullptr}, {"error", "VPN operation failed"}, {"code", "operation"}};
    EXPECT_EQ(byId[id], want);
  }
  EXPECT_EQ(byId[3]["result"]["state"], "disconnected");
}

TEST(EngineProcess, WireGuardServiceModeWithoutAServiceFails) {
  // The service mode reads no requests; without a service to run it exits with 1.
  ::signal(SIGPIPE, SIG_IGN);
  // Input comes from /dev/null, so the command cannot wait on the terminal.
  std::string command = std::string(QUILLON_ENGINE_PATH) + " --wireguard-service /nonexistent </dev/null >/dev/null";
  int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code; WEXITSTATUS means something only after a
  // normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}
