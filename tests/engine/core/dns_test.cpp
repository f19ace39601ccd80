// DNS messages as the core's resolver reads and adjusts them, and DNS-over-HTTPS addresses.
#include <gtest/gtest.h>

#include "core/dns/dns_message.h"
#include "core/outbound/dns_outbound.h"

namespace quillon::core {
namespace {

using Bytes = std::vector<unsigned char>;

// Builds a 33-byte query: 12 bytes of header, 17 of name and 4 of type and class. Only the low
// byte of the type is written, so types must be below 256. The capital W lets the parser test see
// that names are lowered.
Bytes query(std::uint16_t id, std::uint16_t type) {
  Bytes q = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
             3, 'W', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
             0, static_cast<unsigned char>(type), 0, 1};
  return q;
}

// A response with two A records (the second name compressed) of TTL 300 and 60.
Bytes response(std::uint16_t id) {
  Bytes r = query(id, kDnsTypeA);
  // 0x81 sets the response bit and keeps recursion desired, 0x80 stands for recursion available
  // with rcode 0, and byte 7 is the low half of the answer count.
  r[2] = 0x81;
  r[3] = 0x80;
  r[7] = 2;
  // 0xc0, 12 is a compression pointer to offset 12, where the question's name starts. The TTL
  // bytes 0x01, 0x2c make 300.
  const Bytes rr1 = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0x01, 0x2c, 0, 4, 203, 0, 113, 20};
  const Bytes rr2 = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, 21};
  r.insert(r.end(), rr1.begin(), rr1.end());
  r.insert(r.end(), rr2.begin(), rr2.end());
  return r;
}

TEST(DnsMessage, QueriesYieldTheirQuestion) {
  auto q = parseDnsQuery(query(0x1234, kDnsTypeAAAA));
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->id, 0x1234);
  EXPECT_EQ(q->name, "www.example.com");
  EXPECT_EQ(q->type, kDnsTypeAAAA);
  EXPECT_EQ(q->klass, 1);
  // end is the offset just past the question, here the whole 33 bytes, whatever the id and type.
  EXPECT_EQ(q->end, query(0, 1).size());

  Bytes loop = query(1, 1);
  loop[12] = 0xc0;  // a name that points at itself
  loop[13] = 12;
  EXPECT_FALSE(parseDnsQuery(loop));
  EXPECT_FALSE(parseDnsQuery(response(1)));  // a response is no query
  EXPECT_FALSE(parseDnsQuery(Bytes(5, 0)));
  Bytes cut = query(1, 1);
  // Drops the class field, so the question ends too early.
  cut.resize(cut.size() - 2);
  EXPECT_FALSE(parseDnsQuery(cut));
}

TEST(DnsMessage, ResponsesAreCheckedAgainstTheQuestionAndAged) {
  auto q = parseDnsQuery(query(7, kDnsTypeA));
  ASSERT_TRUE(q);
  Bytes r = response(7);
  auto a = inspectDnsResponse(r, *q);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->rcode, 0u);
  EXPECT_EQ(a->minTtl, 60u);
  ASSERT_EQ(a->ttlOffsets.size(), 2u);
  // Ageing rewrites the TTLs in place: 300 becomes 200 and 60 becomes 0. The message keeps its
  // length.
  ageDnsTtls(r, a->ttlOffsets, 100);
  auto aged = inspectDnsResponse(r, *q);
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->minTtl, 0u) << "60 - 100 stops at zero";
  setDnsId(r, 0xbeef);
  EXPECT_EQ(r[0], 0xbe);
  EXPECT_EQ(r[1], 0xef);

  // The id and name are the same, so only the type can give the mismatch away.
  auto other = parseDnsQuery(query(7, kDnsTypeAAAA));
  EXPECT_FALSE(inspectDnsResponse(response(7), *other)) << "an answer to another question";
  Bytes truncated = response(7);
  // The last record still announces four address bytes, but only one is left.
  truncated.resize(truncated.size() - 3);
  EXPECT_FALSE(inspectDnsResponse(truncated, *q));
  EXPECT_FALSE(inspectDnsResponse(query(7, kDnsTypeA), *q)) << "not a response";
}

TEST(DnsMessage, ServerFailureRepeatsTheQuestion) {
  Bytes q = query(0x4242, kDnsTypeA);
  auto question = parseDnsQuery(q);
  ASSERT_TRUE(question);
  Bytes f = dnsServerFailure(q, *question);
  // The failure is the header and question with no records, hence the equal size.
  ASSERT_EQ(f.size(), q.size());
  EXPECT_EQ(f[0], 0x42);
  EXPECT_EQ(f[2] & 0x80, 0x80);
  // The low four bits of byte 3 are the rcode, and 2 means server failure.
  EXPECT_EQ(f[3] & 0x0f, 2);
  auto a = inspectDnsResponse(f, *question);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->rcode, 2u);
}

TEST(DnsOutbound, DohUrlsNameHostPortAndPath) {
  auto a = parseDohUrl("https://1.1.1.1/dns-query");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->host, "1.1.1.1");
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a->path, "/dns-query");
  auto b = parseDohUrl("https://[2001:db8::1]:8443/q");
  ASSERT_TRUE(b) << b.error().text();
  // The brackets only keep the address apart from the port; the host is given without them.
  EXPECT_EQ(b->host, "2001:db8::1");
  EXPECT_EQ(b->port, 8443);
  EXPECT_EQ(b->path, "/q");
  EXPECT_FALSE(parseDohUrl("http://1.1.1.1/dns-query"));
  EXPECT_FALSE(parseDohUrl("https:///dns-query"));
  EXPECT_FALSE(parseDohUrl("https://host:0/x"));
}

}  // namespace
}  // namespace quillon::core
