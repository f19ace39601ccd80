// Arguments as texts, and which of them the link stream carries.

#include "shell/arguments.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/links/link_stream.h"
#include "wait.h"

namespace quillon::shell {
namespace {

// Follows a link from the raw command line to its listener. commandLineArguments drops the program
// name and turns the rest into texts, LinkStream::linksIn keeps the absolute URLs, and a stream
// holds pushed links until takePending is called, after which new ones are signalled directly.
TEST(CommandLineArguments, ValidUtf8ArrivesInOrderAndAnythingElseAsTheEmptyText) {
  struct Case {
    const char* name;
    const char* argument;
    QString expected;
  };
  const Case cases[] = {
      {"ASCII link", "quillon://connect?url=https%3A%2F%2Fa.example%2Fs",
       "quillon://connect?url=https%3A%2F%2Fa.example%2Fs"},
      {"Cyrillic", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", QStringLiteral("Привет")},
      {"four-byte character", "\xf0\x9f\x87\xb3", QString::fromUtf8("\xf0\x9f\x87\xb3")},
      {"empty", "", QString()},
      {"a stray continuation byte", "ab\x80", QString()},
      {"a sequence cut short", "ab\xe2\x82", QString()},
      {"an overlong slash", "\xc0\xaf", QString()},
      {"an encoded surrogate", "\xed\xa0\x80", QString()},
      {"Latin-1", "caf\xe9", QString()},
  };
  for (const Case& c : cases) {
    const char* argv[] = {"quillon", "first", c.argument, "last"};
    const QStringList got = commandLineArguments(4, argv);
    // Four entries less the program name. An invalid argument keeps its place as an empty text, so
    // "last" stays at index 2.
    ASSERT_EQ(got.size(), 3) << c.name;
    EXPECT_EQ(got[0], "first");
    EXPECT_EQ(got[1], c.expected) << c.name;
    EXPECT_EQ(got[2], "last");
  }
  const char* only[] = {"quillon"};
  EXPECT_TRUE(commandLineArguments(1, only).isEmpty());
}

TEST(LinkStream, AbsoluteUrlsAreLinksAndOtherArgumentsAreNot) {
  const QStringList links =
      LinkStream::linksIn({"quillon://connect?url=x", "--verbose", "", "relative/path", "/home/user/file.conf",
                           "https://quillon.example/connect2/abc", "not a url at all"});
  EXPECT_EQ(links, QStringList({"quillon://connect?url=x", "https://quillon.example/connect2/abc"}));
}

TEST(LinkStream, LinksBeforeTheFirstListenerWaitForItAndLaterOnesGoStraightToIt) {
  LinkStream stream;
  stream.push("quillon://connect?a");
  stream.push("quillon://connect?b");
  std::vector<QString> heard;
  QObject::connect(&stream, &LinkStream::linkReceived, [&](const QString& link) { heard.push_back(link); });
  // Connecting does not deliver the waiting links; the listener has to collect them, in the order
  // of arrival.
  EXPECT_EQ(stream.takePending(), QStringList({"quillon://connect?a", "quillon://connect?b"}));
  EXPECT_TRUE(stream.takePending().isEmpty()) << "pending links are handed out once";
  stream.push("quillon://connect?c");
  // Just the third link was signalled, so the two collected ones did not arrive twice.
  EXPECT_EQ(heard, std::vector<QString>{"quillon://connect?c"});
  EXPECT_TRUE(stream.takePending().isEmpty());
}

}  // namespace
}  // namespace quillon::shell
