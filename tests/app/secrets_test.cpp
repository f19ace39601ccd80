/*
 * Checks the form of randomSecret() and the values of digest().
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <set>

#include "app/model/secrets.h"

namespace quillon {
namespace {

TEST(RandomSecret, FortyThreeUrlSafeCharactersAndNeverRepeats) {
  const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
  std::set<QString> seen;
  for (int i = 0; i < 200; ++i) {
    QString s = randomSecret();
    EXPECT_TRUE(form.match(s).hasMatch()) << s.toStdString();
    seen.insert(s);
  }
  // A set drops duplicates, so 200 entries after 200 calls mean none repeated.
  EXPECT_EQ(seen.size(), 200u);
}

// SHA-256 gives 256 bits; at 6 bits per character that fills 43 characters, once the padding sign
// is left off.
TEST(Digest, Sha256InUrlSafeBase64WithoutPadding) {
  // Known SHA-256 values: of "" and of "abc".
  EXPECT_EQ(digest(QString()), QStringLiteral("47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"));
  EXPECT_EQ(digest(QStringLiteral("abc")), QStringLiteral("ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"));
  EXPECT_NE(digest(QStringLiteral("é")), digest(QStringLiteral("e")));
}

}  // namespace
}  // namespace quillon
