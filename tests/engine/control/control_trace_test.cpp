/*
 * Checks when a ControlTrace writes lines and what they look like. The fixture's run() sets or
 * unsets QUILLON_CONTROL_TRACE, then opens a trace with a collecting sink, reports three events
 * and returns what was written. TearDown() unsets the variable so that it cannot leak into later
 * tests of the same process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "control/control_trace.h"

namespace quillon::control {
namespace {

class TraceEnvironment : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("QUILLON_CONTROL_TRACE"); }
  std::vector<std::string> run(const char* value, std::string_view label) {
    if (value) setenv("QUILLON_CONTROL_TRACE", value, 1);
    else unsetenv("QUILLON_CONTROL_TRACE");
    std::vector<std::string> lines;
    auto trace = ControlTrace::controlTraceTo(label, [&](std::string_view l) { lines.emplace_back(l); });
    trace->event("tcp_start");
    trace->event("tcp_done", true);
    trace->event("headers_sent");
    return lines;
  }
};

TEST_F(TraceEnvironment, LinesWhenSwitchedOn) {
  auto lines = run("1", "api");
  // Three events give four lines, because opening the trace writes a "start" line of its own.
  ASSERT_EQ(lines.size(), 4u);
  const std::regex line(R"(CONTROL_TRACE api (start|tcp_start|tcp_done|headers_sent) elapsed_ms=\d+ failed=(true|false)\n)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  // Twenty characters reach just into the event name: "st" tells start from tcp_start.
  EXPECT_EQ(lines[0].substr(0, 20), "CONTROL_TRACE api st");
  EXPECT_NE(lines[2].find(" tcp_done "), std::string::npos);
  EXPECT_TRUE(lines[2].ends_with(" failed=true\n"));
  EXPECT_TRUE(lines[3].ends_with(" failed=false\n"));
}

TEST_F(TraceEnvironment, SilentUnlessExactlyOneAndAKnownLabel) {
  // The value must equal "1" exactly: even "1 " with a trailing space stays silent.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "true", "1 ", "", "yes"})
    EXPECT_TRUE(run(value, "api").empty()) << (value ? value : "(unset)");
  EXPECT_EQ(run("1", "dns").size(), 4u);
  EXPECT_TRUE(run("1", "other").empty());
}

TEST(ControlTraceLine, Format) {
  EXPECT_EQ(controlTraceLine("dns", "tls_done", 1234, false), "CONTROL_TRACE dns tls_done elapsed_ms=1234 failed=false\n");
  EXPECT_EQ(controlTraceLine("api", "dns_done", 0, true), "CONTROL_TRACE api dns_done elapsed_ms=0 failed=true\n");
}

}  // namespace
}  // namespace quillon::control
