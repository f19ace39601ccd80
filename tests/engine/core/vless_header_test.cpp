// VLESS headers byte by byte.
#include <gtest/gtest.h>

#include "core/config/uuid.h"
#include "core/outbound/vless_header.h"

namespace quillon::core {
namespace {

// Dereferenced unchecked because the text is a fixed, well-formed id.
UserId id() { return *parseUserId("27848739-7e62-4138-9fd3-098a63964b6b"); }

// Puts the version byte 0 and the 16 id bytes before the tail, so the tail starts at offset 17.
std::vector<unsigned char> prefix(std::initializer_list<unsigned char> tail) {
  std::vector<unsigned char> v{0x00};
  auto i = id();
  v.insert(v.end(), i.begin(), i.end());
  v.insert(v.end(), tail);
  return v;
}

// Each tail reads: addon length 0, command, port, address type, address. Port 8080 is 0x1f 0x90,
// and only a name (type 2) has a length byte before it, here 4 for "ab.c".
TEST(VlessHeader, RequestPutsPortBeforeAddress) {
  auto v4 = encodeVlessRequest(id(), VlessCommand::tcp, {Network::tcp, "127.0.0.1", 8080});
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, prefix({0x00, 0x01, 0x1f, 0x90, 0x01, 127, 0, 0, 1}));

  auto name = encodeVlessRequest(id(), VlessCommand::udp, {Network::udp, "ab.c", 53});
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, prefix({0x00, 0x02, 0x00, 0x35, 0x02, 4, 'a', 'b', '.', 'c'}));

  auto v6 = encodeVlessRequest(id(), VlessCommand::tcp, {Network::tcp, "::1", 443});
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, prefix({0x00, 0x01, 0x01, 0xbb, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

  // The name's length has to fit one byte, so 256 characters fail.
  EXPECT_FALSE(encodeVlessRequest(id(), VlessCommand::tcp, {Network::tcp, std::string(256, 'a'), 1}));
}

TEST(VlessHeader, FlowIsAProtobufAddon) {
  auto r = encodeVlessRequest(id(), VlessCommand::tcp, {Network::tcp, "1.2.3.4", 1}, "xtls-rprx-vision");
  ASSERT_TRUE(r);
  // 17 bytes come before the addon length, then 1 + 18 for that length and the addon. The command
  // is thus at index 36, which needs a size above 36.
  ASSERT_GT(r->size(), 17u + 19u);
  // Tag, string length and 16 characters make 18. The tag 0x0a is field 1, length-delimited.
  EXPECT_EQ((*r)[17], 18);
  EXPECT_EQ((*r)[18], 0x0a);
  EXPECT_EQ((*r)[19], 16);
  EXPECT_EQ(std::string(r->begin() + 20, r->begin() + 36), "xtls-rprx-vision");
  EXPECT_EQ((*r)[36], 0x01);
}

// A response is a version byte, an addon length and that many addon bytes.
TEST(VlessHeader, ResponseNeedsVersionZeroAndSkipsAddons) {
  using S = VlessResponse::State;
  struct Case {
    std::vector<unsigned char> bytes;
    S state;
    std::size_t size;
  };
  // With an addon length of 3 the header is 2 + 3 = 5 bytes: two addon bytes are too few, and the
  // 'x' after the third already belongs to the payload. A wrong version is refused whatever
  // follows, as with an HTTP answer.
  const Case cases[] = {
      {{}, S::needMore, 0},
      {{0x00}, S::needMore, 0},
      {{0x00, 0x00}, S::complete, 2},
      {{0x00, 0x00, 'h', 'i'}, S::complete, 2},
      {{0x00, 0x03, 1, 2}, S::needMore, 0},
      {{0x00, 0x03, 1, 2, 3, 'x'}, S::complete, 5},
      {{0x01, 0x00}, S::invalid, 0},
      {{'H', 'T', 'T', 'P'}, S::invalid, 0},
  };
  for (const auto& c : cases) {
    auto r = parseVlessResponse(c.bytes);
    EXPECT_EQ(r.state, c.state) << c.bytes.size();
    if (c.state == S::complete) {
      EXPECT_EQ(r.headerSize, c.size);
    }
  }
}

}  // namespace
}  // namespace quillon::core
