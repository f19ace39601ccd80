// Configurations added by hand: from text and from files, on memory storage and real files.

#include "app/wireguard/local_profiles.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/errors/errors.h"
#include "app/wireguard/wireguard_config.h"
#include "client_api_support.h"
#include "model_cases.h"
#include "wait.h"

namespace quillon {
namespace {

using testing::failureOf;
using testing::q;
using testing::resultOf;

// The comment goes before the [Interface] header, so it changes the text without touching a field.
// It must end in a newline, or it swallows that header.
std::string conf(const std::string& comment = "") {
  return comment + "[Interface]\nPrivateKey = " + QByteArray(32, 'a').toBase64().toStdString() +
         "\nAddress = 10.7.0.2/32\n[Peer]\nPublicKey = " + QByteArray(32, 'b').toBase64().toStdString() +
         "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n";
}

// The storage is shared by pointer, so a test can build a second LocalWireGuardProfiles on it and
// see just what the first one wrote, as after a restart.
class LocalProfilesTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryStorage> storage = std::make_shared<testing::MemoryStorage>();
  LocalWireGuardProfiles local{storage};
  QTemporaryDir dir;

  // The QFile closes when it leaves scope, so the bytes are written out before the caller gets the
  // path. The file lasts as long as the fixture's dir.
  QString file(const char* name, const QByteArray& bytes) {
    const QString path = dir.filePath(q(name));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
  }
};

TEST_F(LocalProfilesTest, ImportsAreNamedStoredAndSurviveARestart) {
  const LocalWireGuardProfile pasted = resultOf(local.import(q(conf().c_str())));
  EXPECT_EQ(pasted.name, QStringLiteral("Мой WireGuard"));
  EXPECT_EQ(pasted.configuration, WireGuardConfig::parse(q(conf().c_str())).configuration());
  std::string other = conf();
  other.replace(other.find("10.7.0.2"), 8, "10.7.0.3");
  // Base64 turns 32 bytes into 44 characters, so the new private key replaces the old one exactly.
  // Without a new key this would count as the configuration already added.
  other.replace(other.find(QByteArray(32, 'a').toBase64().toStdString()), 44, QByteArray(32, 'z').toBase64().toStdString());
  // The file starts with a UTF-8 byte-order mark, which the import has to tolerate, and the
  // profile takes its name from the file name without .conf.
  const LocalWireGuardProfile filed = resultOf(local.importFile(file("Офис.conf", QByteArray::fromStdString("\xEF\xBB\xBF" + other))));
  EXPECT_EQ(filed.name, QStringLiteral("Офис"));

  // A fresh object knows nothing until load has finished. The profiles come back in the order they
  // were added.
  LocalWireGuardProfiles again{storage};
  ASSERT_TRUE(testing::settle(again.load()));
  ASSERT_EQ(again.profiles().size(), 2u);
  EXPECT_EQ(again.profiles()[0].id, pasted.id);
  EXPECT_EQ(again.profiles()[1].name, QStringLiteral("Офис"));

  ASSERT_TRUE(testing::settle(again.remove(pasted.id)));
  LocalWireGuardProfiles third{storage};
  ASSERT_TRUE(testing::settle(third.load()));
  ASSERT_EQ(third.profiles().size(), 1u);
  EXPECT_EQ(third.profiles()[0].id, filed.id);
}

TEST_F(LocalProfilesTest, RefusesWhatIsNotANewConfiguration) {
  // This first import is what the duplicate case below collides with, and it is the one profile
  // expected at the end.
  ASSERT_TRUE(testing::settle(local.import(q(conf().c_str()))));
  struct Case {
    const char* name;
    std::function<async::Future<LocalWireGuardProfile>()> run;
    const char* message;
  };
  QByteArray large = QByteArray::fromStdString(conf("#"));
  // Brings the total to 65,538 bytes whatever length conf returns, two over the limit.
  large.append(65537 - large.size() + 1, 'x');
  // The calls are wrapped in lambdas so that each import starts inside the loop, under its own
  // trace. The binary row gives its length, 4, because the bytes contain a NUL.
  const std::vector<Case> table = {
      {"the same configuration written otherwise",
       [&] { return local.import(q(("# copy\r\n" + conf()).c_str())); }, "Эта конфигурация уже добавлена."},
      {"a file over 65,536 bytes", [&] { return local.importFile(file("big.conf", large)); }, "Файл слишком большой."},
      {"a binary file", [&] { return local.importFile(file("bin.conf", QByteArray("\xff\xfe\x00\x01", 4))); },
       "Некорректный формат .conf WireGuard."},
      {"a script hook", [&] { return local.import(q((conf() + "PostUp = rm -rf /\n").c_str())); },
       "Поле PostUp не поддерживается. Скрипты и расширения конфигурации не выполняются."},
      {"a file that is not there", [&] { return local.importFile(dir.filePath(QStringLiteral("none.conf"))); },
       "Не удалось прочитать файл."},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf<FormatError>(c.run()).message(), q(c.message));
  }
  // None of the refused imports may leave an entry in the list.
  EXPECT_EQ(local.profiles().size(), 1u);
}

TEST_F(LocalProfilesTest, AStoredListThatCannotBeReadFails) {
  // This is valid JSON, but the entry's id is a number and its other fields are absent, so load
  // must fail instead of giving an empty list.
  storage->values[q(kWireGuardLocalKey)] = QStringLiteral(R"([{"id":1}])");
  EXPECT_EQ(failureOf<FormatError>(local.load()).message(), QStringLiteral("Некорректный список конфигураций WireGuard."));
}

}  // namespace
}  // namespace quillon
