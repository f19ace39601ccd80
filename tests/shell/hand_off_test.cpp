// Single instance over a real local socket: hand-off, take-over of a stale socket, bad input
// and other users.

#include "shell/instance/hand_off.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <cstring>
#include <optional>
#include <thread>

#include "shell/instance/hand_off_message.h"
#include "shell/instance/instance_server.h"
#include "support/require.h"
#include "wait.h"

namespace quillon::shell {
namespace {

using quillon::testing::spinUntil;

TEST(HandOffMessage, ArgumentsRoundTripAndAnythingButAnArrayOfTextsIsRefused) {
  const QStringList arguments{"quillon://connect?url=a", "", "Привет", QString::fromUtf8("\"\\\n")};
  QByteArray line = encodeHandOff(arguments);
  ASSERT_TRUE(line.endsWith('\n'));
  line.chop(1);
  EXPECT_EQ(decodeHandOff(line), arguments);
  EXPECT_EQ(decodeHandOff("[]"), QStringList());

  for (const QByteArray& bad :
       {QByteArray("{}"), QByteArray("\"x\""), QByteArray("[1]"), QByteArray("[\"a\",null]"), QByteArray("[\"a\""),
        QByteArray("\x00\xff\xfe", 3), QByteArray(), QByteArray("[\"") + QByteArray(kMaxHandOffMessage, 'a') + "\"]"})
    EXPECT_FALSE(decodeHandOff(bad).has_value()) << bad.left(40).toStdString();
}

TEST(HandOffMessage, ArgumentsBeyondTheLimitAreLeftOutAndTheRestStillGoes) {
  const QString big(kMaxHandOffMessage / 2, u'a');
  const QByteArray line = encodeHandOff({"quillon://connect?first", big, big, "quillon://connect?last"});
  EXPECT_LE(line.size(), kMaxHandOffMessage);
  const std::optional<QStringList> decoded = decodeHandOff(line.left(line.size() - 1));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 2);
  EXPECT_EQ(decoded->front(), "quillon://connect?first");
}

class HandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    path = dir.filePath("quillon-test");
  }

  // Runs handOff on a thread of its own while this one serves the loop, as two processes would.
  HandOffOutcome handOffServed(const QStringList& arguments) {
    std::optional<HandOffOutcome> outcome;
    std::thread client([&] {
      const HandOffOutcome result = handOff(path, arguments);
      QMetaObject::invokeMethod(qApp, [&outcome, result] { outcome = result; });
    });
    const bool done = spinUntil([&] { return outcome.has_value(); });
    client.join();
    EXPECT_TRUE(done);
    return outcome.value_or(HandOffOutcome::Unanswered);
  }

  // Sends raw bytes as a foreign client would and tells whether the server answered.
  bool rawAnswered(const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(5000)) return false;
    socket.write(bytes);
    socket.flush();
    bool closed = false;
    QObject::connect(&socket, &QLocalSocket::disconnected, [&] { closed = true; });
    EXPECT_TRUE(spinUntil([&] { return closed || socket.bytesAvailable() >= 3; }));
    return socket.readAll() == "ok\n";
  }

  QTemporaryDir dir;
  QString path;
};

TEST_F(HandOffTest, ARepeatedStartHandsItsArgumentsToTheRunningInstance) {
  EXPECT_EQ(handOff(path, {"x"}), HandOffOutcome::NoInstance);
  InstanceServer server;
  ASSERT_TRUE(server.listen(path)) << server.errorString().toStdString();
  std::vector<QStringList> activations;
  QObject::connect(&server, &InstanceServer::activated, [&](const QStringList& a) { activations.push_back(a); });

  EXPECT_EQ(handOffServed({"quillon://connect?url=abc", "second"}), HandOffOutcome::Taken);
  EXPECT_EQ(handOffServed({}), HandOffOutcome::Taken);
  ASSERT_TRUE(spinUntil([&] { return activations.size() == 2; }));
  EXPECT_EQ(activations[0], QStringList({"quillon://connect?url=abc", "second"}));
  EXPECT_EQ(activations[1], QStringList());
}

TEST_F(HandOffTest, AStaleSocketOfACrashedInstanceIsTakenOver) {
  // A socket file that nobody listens on any more, as a killed instance leaves it.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray file = QFile::encodeName(path);
  std::memcpy(address.sun_path, file.constData(), static_cast<size_t>(file.size()));
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(stale, 1), 0);
  ::close(stale);
  ASSERT_TRUE(QFile::exists(path));

  EXPECT_EQ(handOff(path, {"x"}), HandOffOutcome::NoInstance);
  InstanceServer server;
  ASSERT_TRUE(server.listen(path)) << server.errorString().toStdString();
  EXPECT_EQ(handOffServed({"y"}), HandOffOutcome::Taken);
}

TEST_F(HandOffTest, OversizedBinaryAndMalformedMessagesAreDroppedAndTheServerGoesOn) {
  InstanceServer server;
  ASSERT_TRUE(server.listen(path));
  int activations = 0;
  QObject::connect(&server, &InstanceServer::activated, [&] { ++activations; });

  const QByteArray bad[] = {
      QByteArray("[\"") + QByteArray(kMaxHandOffMessage + 10, 'a') + "\"]\n",  // over the limit
      QByteArray(kMaxHandOffMessage + 10, '\xff'),                             // binary, no line end
      QByteArray("\x00\x01\x02\n", 4),                                         // binary line
      QByteArray("{\"a\":1}\n"),                                               // not an array
      QByteArray("[1,2]\n"),                                                   // not texts
  };
  for (const QByteArray& bytes : bad) EXPECT_FALSE(rawAnswered(bytes)) << bytes.left(20).toHex().toStdString();
  EXPECT_TRUE(rawAnswered("[\"quillon://connect?ok\"]\n"));
  ASSERT_TRUE(spinUntil([&] { return activations == 1; }));
}

// The probe program as the user "nobody"; returns its exit code while this thread serves the
// loop.
int asNobody(const QStringList& arguments) {
  QProcess probe;
  probe.start(QStringLiteral("setpriv"),
              QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", QStringLiteral(QUILLON_HAND_OFF_PROBE)} +
                  arguments);
  if (!probe.waitForStarted(10000)) return -1;
  if (!spinUntil([&] { return probe.state() == QProcess::NotRunning; })) return -2;
  return probe.exitStatus() == QProcess::NormalExit ? probe.exitCode() : -3;
}

TEST_F(HandOffTest, AnotherUsersStartIsRefusedAndNeverBecomesAnActivation) {
  QUILLON_REQUIRE_ROOT("to start a process of another user");
  InstanceServer server;
  ASSERT_TRUE(server.listen(path));
  int activations = 0;
  QObject::connect(&server, &InstanceServer::activated, [&] { ++activations; });
  // The socket's directory must let the other user reach the socket at all, so that it is the
  // server's own check that refuses it.
  ASSERT_TRUE(QFile::setPermissions(
      dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeOther));
  ASSERT_TRUE(QFile::setPermissions(
      path, QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadOwner | QFileDevice::WriteOwner));

  // Its own start does not even try: the socket is not its user's.
  EXPECT_EQ(asNobody({"hand-off", path, "quillon://connect/foreign"}), static_cast<int>(HandOffOutcome::Foreign));
  // A client of its own that sends a well-formed line anyway gets no answer.
  EXPECT_EQ(asNobody({"raw", path, "quillon://connect/foreign"}), 0);
  quillon::testing::drain();
  EXPECT_EQ(activations, 0);
}

TEST_F(HandOffTest, AnInstanceOfAnotherUserNeverReceivesThisUsersArguments) {
  QUILLON_REQUIRE_ROOT("to start a process of another user");
  ASSERT_TRUE(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                    QFileDevice::WriteOther | QFileDevice::ExeOther));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const QByteArray file = QFile::encodeName(path);
  // The other user listens at this user's path and reports whatever reaches it.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, file.constData(), static_cast<size_t>(file.size()));
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0) ::_exit(101);
    [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
    const int peer = ::accept(s, nullptr, nullptr);
    char byte = 0;
    // Exit 0 when nothing was sent before the client hung up.
    ::_exit(::read(peer, &byte, 1) == 0 ? 0 : 102);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(handOff(path, {"quillon://connect?secret"}), HandOffOutcome::Foreign);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the foreign instance received bytes";
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(InstanceSocketPath, LivesInThePrivateRuntimeDirectoryAndNamesTheUser) {
  QTemporaryDir runtime;
  ASSERT_TRUE(
      QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  const QString user = QString::number(::geteuid());
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  EXPECT_EQ(instanceSocketPath(), runtime.path() + "/quillon-" + user);
  // A runtime directory that others may enter is not trusted with the socket.
  QFile::setPermissions(
      runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ExeOther);
  EXPECT_EQ(instanceSocketPath(), QDir::tempPath() + "/quillon-" + user);
  qunsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(instanceSocketPath(), QDir::tempPath() + "/quillon-" + user);
  if (!saved.isNull()) qputenv("XDG_RUNTIME_DIR", saved);
}

}  // namespace
}  // namespace quillon::shell
