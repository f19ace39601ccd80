/*
 * Feeds whole subscription texts to parseSubscription and checks the servers it returns or the
 * exact message it fails with. The same servers arrive as lines of links, as Base64 of such lines
 * or as JSON, and small generators build these inputs at the size a test needs. A malformed link
 * fails the entire text, whereas outbounds of other protocols are passed over when a VLESS one
 * stands beside them. Further tests fix the limits on text length and server count, and which
 * check comes first.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>
#include <functional>

#include "app/model/node.h"
#include "model_cases.h"

namespace quillon {
namespace {

using testing::formatMessage;
using testing::q;

const QString id = q(testing::kUuid);

// QString::arg fills every place of the lowest-numbered marker, so arg(id) replaces %1 and arg(i)
// then replaces both %2. link(3) thus has the host h3.example and the name s3, which lets a test
// recognise a server by its name.
QString link(int i) { return QStringLiteral("vless://%1@h%2.example:443?security=tls#s%2").arg(id).arg(i); }

QString lines(int count, const QString& separator = QStringLiteral("\n")) {
  QStringList all;
  for (int i = 0; i < count; ++i) all << link(i);
  return all.join(separator);
}

// extra lands directly behind the streamSettings object, so a non-empty value has to begin with a
// comma. The three-argument arg() substitutes in one pass, so a percent sign inside one value is
// not taken for another marker.
QString outboundJson(const QString& address, const QString& extra = QString()) {
  return QStringLiteral(R"({"protocol":"vless","settings":{"vnext":[{"address":"%1","port":443,"users":[{"id":"%2"}]}]},)"
                        R"("streamSettings":{"security":"tls"}%3})")
      .arg(address, id, extra);
}

const QString kNeedsFormat = q("Нужна JSON-подписка Xray, VLESS-ссылка или Base64-подписка");

TEST(ParseSubscription, LinesSplitAtEveryRunOfLineBreaksAndBlankLinesSkipped) {
  // Mixes CRLF, an empty line, a line of spaces, a lone CR and a final LF. The line of spaces has
  // to be skipped and not read as a link, because one bad line fails the whole text.
  const QString text = link(0) + "\r\n\r\n   \n" + link(1) + "\r" + link(2) + "\n";
  auto nodes = parseSubscription(text);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].name(), QStringLiteral("s0"));
  EXPECT_EQ(nodes[2].name(), QStringLiteral("s2"));
}

TEST(ParseSubscription, ByteOrderMarkAndWhiteSpaceBeforeALink) {
  auto nodes = parseSubscription(QChar(0xFEFF) + QStringLiteral(" \n\t") + link(7));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name(), QStringLiteral("s7"));
}

// encode turns the UTF-8 bytes of a link list into one spelling of Base64; the parser must read
// the same four servers from each.
struct Base64Case {
  const char* label;
  std::function<QString(QByteArray)> encode;
};

class Base64Forms : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Forms, DecodeToTheSameServers) {
  // Links whose Base64 has "+" and "/" (names chosen so), to see URL-safe letters mapped.
  const QString source = lines(3) + QStringLiteral("\nvless://%1@x.io:1#%3F%3F%3F%3E%3E%3E").arg(id);  // "?" "?" "?" ">" ">" ">"
  const QString text = GetParam().encode(source.toUtf8());
  auto nodes = parseSubscription(text);
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[3].name(), QStringLiteral("?\?\?>>>"));
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, Base64Forms,
    ::testing::Values(
        Base64Case{"Standard", [](QByteArray b) { return QString::fromLatin1(b.toBase64()); }},
        Base64Case{"UrlSafeNoPadding",
                   [](QByteArray b) {
                     return QString::fromLatin1(b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
                   }},
        Base64Case{"WithLineBreaks",
                   [](QByteArray b) {
                     QString wrapped = QString::fromLatin1(b.toBase64(QByteArray::Base64UrlEncoding));
                     // Each inserted break shifts the rest by one, so a step of 77 leaves 76
                     // characters per line: the breaks land at 76, 153, 230 and so on. The bound
                     // reads the size again on each turn because the string grows.
                     for (qsizetype i = 76; i < wrapped.size(); i += 77) wrapped.insert(i, u'\n');
                     return QStringLiteral("\n") + wrapped + QStringLiteral("\r\n");
                   }}),
    [](const auto& p) { return std::string(p.param.label); });

struct FailCase {
  const char* label;
  QString text;
  const char* message;
};

class ParseSubscriptionFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(ParseSubscriptionFails, WithItsMessage) {
  EXPECT_EQ(formatMessage([&] { parseSubscription(GetParam().text); }), q(GetParam().message));
}

// A character outside Base64 and Base64 of bytes that are not UTF-8 share one message naming the
// accepted forms. Blank text and an empty JSON list both mean no servers. The 5000 nested brackets
// are balanced, so it is their depth and not their syntax that gets them refused as bad JSON. In
// OneBadLineFailsAll the first link is good, yet nothing is returned. TooLong is 2 * 1024 * 1024
// characters plus one.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseSubscriptionFails,
    ::testing::Values(
        FailCase{"CharacterOutsideBase64", QStringLiteral("abc$def"), "Нужна JSON-подписка Xray, VLESS-ссылка или Base64-подписка"},
        FailCase{"Base64OfInvalidUtf8", QString::fromLatin1(QByteArray("\xff\xfe\xfd").toBase64()),
                 "Нужна JSON-подписка Xray, VLESS-ссылка или Base64-подписка"},
        FailCase{"Empty", QStringLiteral("   "), "В подписке нет серверов"},
        FailCase{"EmptyJsonList", QStringLiteral("[]"), "В подписке нет серверов"},
        FailCase{"JsonSyntax", QStringLiteral("{\"outbounds\": ["), "Некорректный JSON подписки"},
        FailCase{"TooDeeplyNested", QString(5000, u'[') + QString(5000, u']'), "Некорректный JSON подписки"},
        FailCase{"JsonListOfNumbers", QStringLiteral("[1]"), "Этот формат JSON-подписки Xray не поддерживается"},
        FailCase{"JsonTextThatIsNoLink", QStringLiteral("[\"trojan://x\"]"), "Этот формат JSON-подписки Xray не поддерживается"},
        FailCase{"OnlyOtherProtocols",
                 QStringLiteral(R"({"outbounds":[{"protocol":"freedom"},{"protocol":"vmess","settings":{}}]})"),
                 "В JSON-конфигурации нет VLESS-серверов"},
        FailCase{"OneBadLineFailsAll", link(0) + QStringLiteral("\nvless://bad@h.io:1"), "Некорректная VLESS-ссылка"},
        FailCase{"TooLong", QString(2'097'153, u' '), "Подписка слишком большая"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(ParseSubscription, LengthLimitCountsCharactersNotBytes) {
  // Exactly at the limit passes the size check (and then fails for want of servers).
  EXPECT_EQ(formatMessage([] { parseSubscription(QString(2'097'152, u' ')); }), q("В подписке нет серверов"));
}

// make(n) must return a text holding exactly n servers, or the 500 and 501 checks would not meet
// the limit.
struct CountCase {
  const char* label;
  std::function<QString(int)> make;
};

class ServerLimit : public ::testing::TestWithParam<CountCase> {};

TEST_P(ServerLimit, FiveHundredPassAndFiveHundredAndOneFail) {
  EXPECT_EQ(parseSubscription(GetParam().make(500)).size(), 500u);
  EXPECT_EQ(formatMessage([&] { parseSubscription(GetParam().make(501)); }), q("В подписке больше 500 серверов"));
}

// Servers are counted after the text is unpacked, whatever its form. The last case shows that the
// count goes by user: one outbound with one address and 501 users is over the limit, and equal ids
// are not merged.
INSTANTIATE_TEST_SUITE_P(
    Forms, ServerLimit,
    ::testing::Values(
        CountCase{"Lines", [](int n) { return lines(n); }},
        CountCase{"Base64", [](int n) { return QString::fromLatin1(lines(n).toUtf8().toBase64()); }},
        CountCase{"JsonListOfLinks",
                  [](int n) {
                    QStringList items;
                    for (int i = 0; i < n; ++i) items << u'"' + link(i) + u'"';
                    return u'[' + items.join(u',') + u']';
                  }},
        CountCase{"OneOutboundManyUsers",
                  [](int n) {
                    QStringList users;
                    for (int i = 0; i < n; ++i) users << QStringLiteral(R"({"id":"%1"})").arg(id);
                    return QStringLiteral(R"({"protocol":"vless","settings":{"vnext":[{"address":"a.io","port":1,"users":[%1]}]}})")
                        .arg(users.join(u','));
                  }}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(ParseSubscription, JsonListLongerThanTheLimitFailsBeforeAnyItemIsRead) {
  // Item 0 is broken; the size check must come first.
  QStringList items{QStringLiteral("1")};
  // Runs from 1 to 500, which with the broken item 0 makes 501. Were items read first, the number
  // at the front would give the unsupported-format message instead.
  for (int i = 1; i < 501; ++i) items << u'"' + link(i) + u'"';
  EXPECT_EQ(formatMessage([&] { parseSubscription(u'[' + items.join(u',') + u']'); }), q("В подписке больше 500 серверов"));
}

TEST(ParseSubscription, ObjectWithoutOutboundsIsASingleOutbound) {
  // Without an outbounds member the object itself is taken as the outbound. It carries no name, so
  // the server is called by its address.
  auto nodes = parseSubscription(outboundJson(QStringLiteral("single.io")));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name(), QStringLiteral("single.io"));
  ASSERT_TRUE(nodes[0].storedOutbound());
}

TEST(ParseSubscription, DocumentNameTakenFromRemarksThenRemarkThenName) {
  // In the first document remarks is null and therefore skipped, and remark wins over name. In the
  // second, the freedom outbound adds no server and does not disturb the naming.
  const QString outbound = outboundJson(QStringLiteral("a.io"));
  const QString text = QStringLiteral(R"([{"remarks":null,"remark":"Second","name":"Third","outbounds":[%1]},)"
                                      R"({"name":"Only name","outbounds":[{"protocol":"freedom"},%1]}])")
                           .arg(outbound);
  auto nodes = parseSubscription(text);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name(), QStringLiteral("Second"));
  EXPECT_EQ(nodes[1].name(), QStringLiteral("Only name"));
}

TEST(ParseSubscription, JsonMixesLinksAndDocumentsInOrder) {
  const QString text = QStringLiteral("[\"") + link(1) + QStringLiteral("\",") + outboundJson(QStringLiteral("b.io")) + u']';
  auto nodes = parseSubscription(text);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name(), QStringLiteral("s1"));
  // A link inside a JSON list is treated like a link on a line and has no stored outbound; the
  // object next to it keeps its own.
  EXPECT_FALSE(nodes[0].storedOutbound());
  EXPECT_EQ(nodes[1].name(), QStringLiteral("b.io"));
}

TEST(ParseSubscription, Base64OfAJsonDocument) {
  // Decoded Base64 is examined for JSON too, not just for lines of links.
  auto nodes = parseSubscription(QString::fromLatin1(outboundJson(QStringLiteral("c.io")).toUtf8().toBase64()));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name(), QStringLiteral("c.io"));
}

}  // namespace
}  // namespace quillon
