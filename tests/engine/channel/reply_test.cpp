/*
 * Checks how an Error is mapped to a code by replyCode and how encodeReply turns a Reply into a
 * line of JSON ending in a line feed. Success carries the id and result; failure adds a fixed
 * message and a code.
 */
#include "channel/reply.h"

#include <gtest/gtest.h>

using quillon::Error;
using namespace quillon::channel;

TEST(ReplyCode, FirstMatchWins) {
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {
      {"control DNS unavailable", "control_dns"},
      {"control DNS unavailable: lookup", "operation"},
      {"control_connection_timeout", "control_connection_timeout"},
      {"control_connection_tls_verification", "control_connection_tls_verification"},
      {"control_connection_system_10061", "control_connection_system_10061"},
      {"control_connection_", "control_connection_"},
      {"control_connection", "operation"},
      {"dial: control_connection_timeout", "operation"},
      {"unknown method", "operation"},
      {"invalid path", "operation"},
      {"", "operation"},
  };
  // The DNS text has to match as a whole, so a suffix turns it into "operation".
  // "control_connection_" is matched as a prefix and the full text becomes the code, but only at
  // the very start: "dial: control_connection_timeout" gives "operation".
  for (const auto& c : cases) EXPECT_EQ(replyCode(Error(c.text)), c.code) << c.text;
}

TEST(EncodeReply, SuccessAndFailureEnvelopes) {
  // The members are id, result and error; an empty error marks success.
  Reply ok{7, Json{{"state", "disconnected"}}, std::nullopt};
  EXPECT_EQ(encodeReply(ok), R"({"id":7,"result":{"state":"disconnected"}})" "\n");

  Reply none{0, Json(nullptr), std::nullopt};
  EXPECT_EQ(encodeReply(none), R"({"id":0,"result":null})" "\n");

  // The failure's own text never leaves; a result is dropped on failure.
  Reply failed{-3, Json{{"x", 1}}, Error("secret detail: control_connection_eof")};
  // The text contains "control_connection_eof", but not at its start, so the code is still
  // "operation".
  EXPECT_EQ(encodeReply(failed), R"({"id":-3,"result":null,"error":"VPN operation failed","code":"operation"})" "\n");
}

TEST(EncodeReply, OneLineEvenForHostileText) {
  // Line feeds are escaped and bad UTF-8 is replaced, so a reply is always exactly one line.
  Reply reply{1, Json{{"body", std::string("a\nb\xff\xfe")}}, std::nullopt};
  std::string line = encodeReply(reply);
  // The first line feed found has to be the last byte, which rules out any earlier one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto parsed = nlohmann::json::parse(line);
  // Each of the two bad bytes becomes its own U+FFFD, written EF BF BD in UTF-8.
  EXPECT_EQ(parsed["result"]["body"], "a\nb\xEF\xBF\xBD\xEF\xBF\xBD");
}
