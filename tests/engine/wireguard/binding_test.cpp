// The binding's once-per-version receipt, what the receipt sends, and what may cross the
// control socket.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/run_coro.h"
#include "wireguard/binding.h"
#include "wireguard/control_socket.h"

namespace quillon::wireguard {
namespace {

namespace asio = boost::asio;

// Gives a complete record. Only the version and the token vary, and an empty one makes the
// incomplete records used further down.
channel::Request binding(std::string version, std::string token = "tok") {
  channel::Request r;
  r.Method = "wireguardBinding";
  r.Slot = "slot-1";
  r.Version = std::move(version);
  r.Owner = "device";
  r.Token = std::move(token);
  return r;
}

// A claim hands out the record once and raises the released flag. Setting the same version again
// changes neither, while another version lowers the flag and allows one more claim.
TEST(WireGuardBinding, OneReceiptPerVersion) {
  WireGuardBinding b;
  EXPECT_FALSE(b.released());
  b.set(binding("1"));
  EXPECT_EQ(b.stoppedWireGuardReceipt().Version, "1");
  EXPECT_TRUE(b.released());
  // Claimed: further claims are empty, also after the same version again.
  EXPECT_EQ(b.stoppedWireGuardReceipt(), channel::Request{});
  b.set(binding("1"));
  EXPECT_TRUE(b.released());
  EXPECT_EQ(b.stoppedWireGuardReceipt(), channel::Request{});
  // A new version is a new receipt.
  b.set(binding("2"));
  EXPECT_FALSE(b.released());
  // Clearing keeps the flag and leaves nothing to send.
  channel::Request clear;
  clear.Clear = true;
  b.set(clear);
  EXPECT_FALSE(b.released());
  EXPECT_EQ(b.stoppedWireGuardReceipt(), channel::Request{});
  // Claiming raises the flag even when there was nothing to hand out: the receipt above was empty.
  EXPECT_TRUE(b.released());
}

struct Sent {
  std::string path, method, body, token;
  control::Clock::duration left;
};

TEST(SendStoppedWireGuardReceipt, SendsOnlyACompleteBinding) {
  struct Case {
    const char* name;
    channel::Request record;
    bool sent;
  };
  const Case cases[] = {
      {"complete", binding("7"), true},
      {"no token", binding("7", ""), false},
      {"no version", binding(""), false},
      {"empty record", channel::Request{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sent> sent;
    wireGuardReleaseSender sender = [&](const control::ControlContext& context, std::string path, std::string method,
                                        std::string body, std::string token) -> asio::awaitable<Result<Json>> {
      // Notes the call and then fails on purpose, and the send has to finish normally all the
      // same. The deadline is a point in time, so what is left of it must be measured here, at the
      // moment of the call.
      sent.push_back({path, method, body, token, context.deadline - control::Clock::now()});
      co_return Error("ignored");
    };
    quillon::testing::runCoro<bool>([&](asio::io_context&) -> asio::awaitable<bool> {
      co_await sendStoppedWireGuardReceipt(sender, c.record);
      co_return true;
    });
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (!c.sent) continue;
    EXPECT_EQ(sent[0].path, "/wireguard/slot-1/release");
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"version":"7"})");
    EXPECT_EQ(sent[0].token, "tok");
    EXPECT_LE(sent[0].left, std::chrono::seconds(8));
    // The deadline lies 8 seconds after the send began, and this bound allows up to a second to
    // pass before the sender runs.
    EXPECT_GT(sent[0].left, std::chrono::seconds(7));
  }
}

TEST(SafeWGControlFailure, OnlyTheControlPatternCrosses) {
  struct Case {
    std::string text;
    std::string crosses;
  };
  // A text that does not fit is replaced by one fixed code, so free wording stays off the socket.
  // An empty ending, an upper-case letter or a space is enough for that. The last two cases mark
  // the length limit: the prefix has 19 characters, so 77 more make 96 and pass, while 78 make 97
  // and do not.
  const Case cases[] = {
      {"control_dns", "control_dns"},
      {"control_connection_timeout", "control_connection_timeout"},
      {"control_connection_system_111", "control_connection_system_111"},
      {"control_connection", "control_connection"},
      {"control DNS unavailable", "control_connection_transport"},
      {"control_connection_", "control_connection_transport"},
      {"control_connection_TLS", "control_connection_transport"},
      {"invalid path", "control_connection_transport"},
      {"control_connection_" + std::string(77, 'a'), "control_connection_" + std::string(77, 'a')},
      {"control_connection_" + std::string(78, 'a'), "control_connection_transport"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeWGControlFailure(Error(c.text)), c.crosses) << c.text;
}

TEST(EncodeControlMessage, AllFifteenMembersOnOneLine) {
  channel::Request r;
  r.Method = "controlRequest";
  r.Path = "/me";
  // This is JSON text, and it is embedded as an object and not as a quoted string, which is why a
  // member inside it can be read below.
  r.Outbound = R"({"protocol":"vless"})";
  std::string line = encodeControlMessage(r);
  ASSERT_EQ(line.back(), '\n');
  // The first newline is also the last character, so a reader that splits on newlines gets the
  // whole message.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto j = nlohmann::json::parse(line);
  // Three members were set above, so the count shows that the others are written too.
  EXPECT_EQ(j.size(), 15u);
  EXPECT_EQ(j["outbound"]["protocol"], "vless");
  auto decoded = channel::decodeRequest(line);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Method, "controlRequest");
  EXPECT_EQ(decoded->Path, "/me");
}

}  // namespace
}  // namespace quillon::wireguard
