// The gun tunnel's paths and messages: what the client sends for each service name, and the
// decoder's answer to messages whole, cut anywhere, repeated, padded with other fields, or
// broken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/transport/grpc/grpc_path.h"
#include "core/transport/grpc/hunk_codec.h"

namespace quillon::core::grpc {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A name without a leading slash is escaped as one segment, so its inner slash becomes %2F, and
// Tun or TunMulti follows it. A leading slash makes the last segment the method, with "|" parting
// the plain method from the multi one. In "/tun" that last segment is all there is, so the service
// part stays empty and the path is "//tun".
TEST(GrpcPath, FromTheServiceName) {
  struct Case {
    const char* serviceName;
    bool multi;
    const char* path;
  } cases[] = {
      {"name", false, "/name/Tun"},
      {"name", true, "/name/TunMulti"},
      {"hello/world!", false, "/hello%2Fworld%21/Tun"},
      {"", false, "//Tun"},
      {"a b?c;d,e", false, "/a%20b%3Fc%3Bd%2Ce/Tun"},
      {"keep-_.~$&+:=@", false, "/keep-_.~$&+:=@/Tun"},
      {"\xc3\xa9", false, "/%C3%A9/Tun"},
      // Custom paths: sent as written, segments escaped, the last one the method.
      {"/my/sample/path/tunname", false, "/my/sample/path/tunname"},
      {"/my/sample/path/tunname", true, "/my/sample/path/tunname"},
      {"/a/b|c", false, "/a/b"},
      {"/a/b|c", true, "/a/c"},
      {"/a b/c|d|e", true, "/a%20b/d"},
      {"/tun", false, "//tun"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnelPath(c.serviceName, c.multi), c.path) << c.serviceName << " multi " << c.multi;
}

Bytes hunk(std::string_view data) {
  Bytes out;
  appendHunk(out, bytes(data));
  return out;
}

// Each message is a zero flag byte, a four-byte big-endian length and then protobuf fields, each
// with the tag 0x0A (field 1, length-delimited). For "ab" the length is 4: tag, length byte and
// two data bytes. An empty hunk has no field at all, so only the prefix remains.
TEST(HunkCodec, EncodesHunksAndMultiHunks) {
  EXPECT_EQ(hunk(""), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(hunk("ab"), (Bytes{0, 0, 0, 0, 4, 0x0A, 2, 'a', 'b'}));
  // A length of 300 takes two varint bytes.
  Bytes big = hunk(std::string(300, 'x'));
  // 300 is 0x12C: its low seven bits with the continuation bit give 0xAC, the rest gives 0x02.
  // Tag, two length bytes and data make 303, which is 0x012F in the prefix.
  ASSERT_EQ(big.size(), 5u + 3 + 300);
  EXPECT_EQ((Bytes(big.begin(), big.begin() + 8)), (Bytes{0, 0, 0, 0x01, 0x2F, 0x0A, 0xAC, 0x02}));
  Bytes a = bytes("ab"), none, c = bytes("c");
  std::span<const unsigned char> pieces[] = {a, none, c};
  Bytes multi;
  appendMultiHunk(multi, pieces);
  // The empty piece in the middle leaves no field behind, so the length is 4 for "ab" plus 3 for
  // "c".
  EXPECT_EQ(multi, (Bytes{0, 0, 0, 0, 7, 0x0A, 2, 'a', 'b', 0x0A, 1, 'c'}));
}

// Decodes `wire` fed in pieces of `piece` bytes into an output of `room` bytes at a time.
Result<std::string> decodeAll(const Bytes& wire, std::size_t piece, std::size_t room, bool* boundary = nullptr) {
  HunkDecoder d;
  std::string out;
  std::vector<unsigned char> buf(room);
  for (std::size_t at = 0; at < wire.size();) {
    std::size_t n = std::min(piece, wire.size() - at);
    std::span<const unsigned char> in(wire.data() + at, n);
    // One input piece may take several steps when the output is smaller than the data. The loop
    // stops once the input is used up, so output the decoder held back after taking its last byte
    // would be missing from the result.
    while (!in.empty()) {
      auto step = d.decode(in, buf);
      if (!step) return step.error();
      out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(step->produced));
      in = in.subspan(step->consumed);
      // A step that neither takes nor gives anything would repeat forever, so it counts as a
      // failure.
      if (step->consumed == 0 && step->produced == 0) return Error("no progress");
    }
    at += n;
  }
  if (boundary) *boundary = d.atBoundary();
  return out;
}

TEST(HunkCodec, DecodesStreamsCutAnywhere) {
  Bytes wire;
  std::string expected;
  // The sizes need length varints of one, two (200) and three bytes (70000), and the empty hunk
  // puts a message without fields between others.
  for (std::string piece : {std::string("hello"), std::string(), std::string(200, 'y'), std::string(70000, 'z'), std::string("end")}) {
    appendHunk(wire, bytes(piece));
    expected += piece;
  }
  Bytes x = bytes("1"), y = bytes("22"), z = bytes(std::string(130, '3'));
  std::span<const unsigned char> pieces[] = {x, y, z};
  appendMultiHunk(wire, pieces);
  expected += "122" + std::string(130, '3');
  // Pieces of one byte cut inside every prefix and varint, and room for one byte makes the decoder
  // stop within the data and pick it up again.
  for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(7), std::size_t(4096), wire.size()})
    for (std::size_t room : {std::size_t(1), std::size_t(3), std::size_t(65536)}) {
      bool boundary = false;
      auto out = decodeAll(wire, piece, room, &boundary);
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(*out, expected) << "piece " << piece << " room " << room;
      EXPECT_TRUE(boundary);
    }
}

TEST(HunkCodec, SkipsOtherFieldsAndTellsAMessageCutShort) {
  // Field 2 varint, field 3 fixed64, field 4 bytes, field 5 fixed32 around two data fields.
  Bytes body = {0x10, 0x96, 0x01, 0x0A, 1, 'a', 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x22, 2, 'q', 'q', 0x2D, 1, 2, 3, 4, 0x0A, 1, 'b'};
  Bytes wire = {0, 0, 0, 0, static_cast<unsigned char>(body.size())};
  wire.insert(wire.end(), body.begin(), body.end());
  for (std::size_t piece : {std::size_t(1), wire.size()}) {
    auto out = decodeAll(wire, piece, 16);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "ab");
  }
  Bytes cut = hunk("abcdef");
  // The 13 bytes lose their last two, which leaves the prefix, tag, length and "abcd". Being cut
  // short is no decode error: the data so far comes out, and only atBoundary tells that the
  // message is unfinished. The flag starts as true so that the check proves it was written.
  cut.resize(cut.size() - 2);
  bool boundary = true;
  auto partial = decodeAll(cut, 3, 16, &boundary);
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, "abcd");
  EXPECT_FALSE(boundary);
}

TEST(HunkCodec, RefusesBrokenMessages) {
  // Each wire holds just the bytes listed, so the refusal has to come from them and not from
  // waiting for more. The oversize length is 0x01000001, one above the 16 MiB that still pass
  // below. The last case has an eleven-byte varint, while protobuf allows ten at most.
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"compressed", {1, 0, 0, 0, 3, 0x0A, 1, 'a'}},
      {"oversize", {0, 0x01, 0, 0, 1}},
      {"field longer than the message", {0, 0, 0, 0, 3, 0x0A, 5, 'a'}},
      {"fixed64 past the end", {0, 0, 0, 0, 3, 0x09, 1, 2}},
      {"fixed32 past the end", {0, 0, 0, 0, 2, 0x0D, 1}},
      {"tag at the very end", {0, 0, 0, 0, 1, 0x0A}},
      {"varint past the end", {0, 0, 0, 0, 2, 0x10, 0x80}},
      {"group wire type", {0, 0, 0, 0, 2, 0x0B, 0}},
      {"end group wire type", {0, 0, 0, 0, 2, 0x0C, 0}},
      {"field number zero", {0, 0, 0, 0, 3, 0x02, 1, 'a'}},
      {"varint too long", {0, 0, 0, 0, 12, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    // The verdict must not depend on where the input is cut, so each message comes byte by byte
    // and whole.
    for (std::size_t piece : {std::size_t(1), c.wire.size()}) {
      auto out = decodeAll(c.wire, piece, 16);
      EXPECT_FALSE(out) << c.name << " piece " << piece;
    }
  }
  // Right at the limit is fine.
  Bytes limit = {0, 0x01, 0, 0, 0};
  HunkDecoder d;
  unsigned char buf[4];
  // Only the prefix is given: a length of exactly 0x01000000 has to pass before any of the body is
  // there.
  EXPECT_TRUE(d.decode(limit, buf));
}

}  // namespace
}  // namespace quillon::core::grpc
