/*
 * Checks Node::parse against a table of VLESS links. Each row becomes one parameterised test,
 * whose body takes its branch from the row's error pointer: an accepted link must keep its text
 * and give the expected name, a refused one must fail with an exact message. A separate test
 * covers text that cannot be read as a URI, where the message is fixed only by what it must not
 * be.
 */
#include <gtest/gtest.h>

#include "app/model/node.h"
#include "model_cases.h"

namespace quillon {
namespace {

using testing::formatMessage;
using testing::q;

struct LinkCase {
  const char* label;
  std::string link;
  const char* error;  // nullptr: parses
  // Read only in the accepting branch, so each row with a null error has to set it.
  const char* name = nullptr;
};

// A std::string so that the literals in the table can be joined to it with +; two char pointers
// could not be added.
const std::string id = testing::kUuid;

class NodeParse : public ::testing::TestWithParam<LinkCase> {};

TEST_P(NodeParse, AcceptsOrRefusesWithItsMessage) {
  const LinkCase& c = GetParam();
  const QString link = q(c.link.c_str());
  if (!c.error) {
    Node n = Node::parse(link);
    // Only outer whitespace is dropped. The row with Example.COM keeps its capitals here while
    // name() gives example.com, and percent escapes likewise stay in uri() but are decoded in
    // name().
    EXPECT_EQ(n.uri(), link.trimmed());
    EXPECT_EQ(n.name(), q(c.name));
    EXPECT_FALSE(n.storedOutbound().has_value());
  } else {
    EXPECT_EQ(formatMessage([&] { Node::parse(link); }), q(c.error));
  }
}

// Accepted rows come first, refused ones after them. The ports 0 and 65536 lie just outside the
// range 1 to 65535. For Reality, serverName replaces a missing sni, but an sni that is present and
// empty counts as given, so that link is refused although serverName=s.io follows. The labels
// become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Links, NodeParse,
    ::testing::Values(
        LinkCase{"PlainTcpNone", "vless://" + id + "@example.com:443?type=tcp&security=none#Main", nullptr, "Main"},
        LinkCase{"NameIsHostWithoutFragment", "vless://" + id + "@Example.COM:443", nullptr, "example.com"},
        LinkCase{"EmptyFragmentGivesHost", "vless://" + id + "@example.com:443#", nullptr, "example.com"},
        LinkCase{"FragmentPercentDecoded", "vless://" + id + "@h.io:8443#%D0%A1%D0%B5%D1%80%D0%B2%D0%B5%D1%80%201",
                 nullptr, "Сервер 1"},
        LinkCase{"TrimmedBeforeReading", "  vless://" + id + "@h.io:443#a \n", nullptr, "a"},
        LinkCase{"UpperCaseUuid", "vless://B831381D-6324-4D53-AD4F-8CDA48B30811@h.io:1#x", nullptr, "x"},
        LinkCase{"Ipv6Host", "vless://" + id + "@[2001:db8::1]:443", nullptr, "2001:db8::1"},
        LinkCase{"RealityWithKeyAndSni", "vless://" + id + "@h.io:443?security=reality&pbk=KEY&sni=s.io#r", nullptr, "r"},
        LinkCase{"RealityServerNameInsteadOfSni",
                 "vless://" + id + "@h.io:443?security=reality&pbk=KEY&serverName=s.io#r", nullptr, "r"},
        LinkCase{"AllTransports", "vless://" + id + "@h.io:443?type=httpupgrade&security=tls#t", nullptr, "t"},
        LinkCase{"OtherScheme", "vmess://" + id + "@h.io:443", "Поддерживаются VLESS-ссылки"},
        LinkCase{"NoPort", "vless://" + id + "@h.io#x", "Некорректная VLESS-ссылка"},
        LinkCase{"PortZero", "vless://" + id + "@h.io:0", "Некорректная VLESS-ссылка"},
        LinkCase{"PortTooLarge", "vless://" + id + "@h.io:65536", "Некорректная VLESS-ссылка"},
        LinkCase{"NotAUuid", "vless://not-a-uuid@h.io:443", "Некорректная VLESS-ссылка"},
        LinkCase{"UuidWithPassword", "vless://" + id + ":pw@h.io:443", "Некорректная VLESS-ссылка"},
        LinkCase{"NoUser", "vless://h.io:443", "Некорректная VLESS-ссылка"},
        LinkCase{"EmptyHost", "vless://" + id + "@:443", "Некорректная VLESS-ссылка"},
        LinkCase{"UnknownSecurity", "vless://" + id + "@h.io:443?security=xtls", "Этот транспорт не поддерживается"},
        LinkCase{"UnknownType", "vless://" + id + "@h.io:443?type=kcp", "Этот транспорт не поддерживается"},
        LinkCase{"RealityWithoutKey", "vless://" + id + "@h.io:443?security=reality&sni=s.io",
                 "В Reality-ссылке отсутствуют ключ или SNI"},
        LinkCase{"RealityWithoutSni", "vless://" + id + "@h.io:443?security=reality&pbk=KEY",
                 "В Reality-ссылке отсутствуют ключ или SNI"},
        LinkCase{"RealityEmptySniDoesNotFallBack",
                 "vless://" + id + "@h.io:443?security=reality&pbk=KEY&sni=&serverName=s.io",
                 "В Reality-ссылке отсутствуют ключ или SNI"},
        LinkCase{"AllowInsecureOne", "vless://" + id + "@h.io:443?security=tls&allowInsecure=1",
                 "Небезопасная проверка TLS не поддерживается"},
        LinkCase{"InsecureTrue", "vless://" + id + "@h.io:443?security=tls&insecure=true",
                 "Небезопасная проверка TLS не поддерживается"}),
    [](const auto& p) { return std::string(p.param.label); });

// The space in the host "h o" breaks the URI itself, before any VLESS rule applies. The exact
// wording is left open: the test asks only that a FormatError is raised and that its text is not
// the general one for a bad link.
TEST(NodeParse, TextThatIsNotAUriFailsWithTheReadersError) {
  const QString message = formatMessage([] { Node::parse(QStringLiteral("vless://") + q(testing::kUuid) + "@h o:1"); });
  EXPECT_NE(message, QStringLiteral("<no FormatError>"));
  EXPECT_NE(message, QStringLiteral("Некорректная VLESS-ссылка"));
}

}  // namespace
}  // namespace quillon
