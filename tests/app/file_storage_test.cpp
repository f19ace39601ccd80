/*
 * Checks the file-backed key-value store and the asynchronous storage on top of it, using real
 * files in temporary directories. Most tests write through one object and read through another, or
 * look at the directory itself, so that a value held only in memory cannot pass. One test forks a
 * writer process and kills it in the middle of its work to show that a replacement of the file is
 * all or nothing. The last two redirect environment variables of the whole process, so they put
 * them back before they end.
 */
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <new>
#include <thread>

#include "app/storage/file_key_value_store.h"
#include "app/storage/file_secure_storage.h"
#include "wait.h"

namespace quillon {
namespace {

// Gives the permission bits without the file type, or 0 when stat fails, so a missing file never
// compares equal to 0600.
mode_t modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class FileStorage : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  // Both "nested" and "quillon" are absent at first, so the first write also has to create the
  // directories.
  QString path() const { return dir.path() + QStringLiteral("/nested/quillon/storage.json"); }
};

TEST_F(FileStorage, ValuesSurviveANewInstanceAndRemovalsToo) {
  {
    // The inner scope destroys this store before the next one opens the path, so the later reads
    // depend on what reached the disk.
    FileKeyValueStore store(path());
    EXPECT_FALSE(store.get(QStringLiteral("session")));
    store.set(QStringLiteral("session"), QStringLiteral("{\"a\":1}"));
    store.set(QStringLiteral("installation-id"), QStringLiteral("ключ"));
    store.set(QStringLiteral("pending-refresh"), QStringLiteral("x"));
    store.erase(QStringLiteral("pending-refresh"));
    // Erasing a key that was never stored must pass without an exception.
    store.erase(QStringLiteral("never-stored"));
  }
  FileKeyValueStore again(path());
  EXPECT_EQ(again.get(QStringLiteral("session")), QStringLiteral("{\"a\":1}"));
  EXPECT_EQ(again.get(QStringLiteral("installation-id")), QStringLiteral("ключ"));
  EXPECT_FALSE(again.get(QStringLiteral("pending-refresh")));
}

TEST_F(FileStorage, OnlyTheOwnerMayReadFileAndNewDirectories) {
  FileKeyValueStore store(path());
  store.set(QStringLiteral("k"), QStringLiteral("v"));
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/nested/quillon")), 0700u);
  EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/nested")), 0700u);
  // No temporary file is left behind after a write.
  EXPECT_EQ(QDir(dir.path() + QStringLiteral("/nested/quillon")).entryList(QDir::Files),
            QStringList{QStringLiteral("storage.json")});
}

TEST_F(FileStorage, AFailedWriteChangesNeitherMemoryNorDisk) {
  FileKeyValueStore store(path());
  store.set(QStringLiteral("k"), QStringLiteral("old"));
  // A directory where the temporary file would go makes the replacement fail.
  ASSERT_TRUE(QFile::rename(path(), path() + QStringLiteral(".moved")));
  ASSERT_TRUE(QDir().mkpath(path()));  // the file's name is now a directory: rename onto it fails
  // The new value may enter memory only once the file is replaced; otherwise the get below would
  // return "new", a value lost on restart.
  EXPECT_THROW(store.set(QStringLiteral("k"), QStringLiteral("new")), StorageError);
  EXPECT_EQ(store.get(QStringLiteral("k")), QStringLiteral("old"));
}

TEST_F(FileStorage, UnreadableContentIsKeptAsideNotOverwritten) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
  QFile broken(path());
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  // JSON cut off in the middle, which no parser can accept as a whole document.
  broken.write("{\"session\": tor");
  broken.close();
  FileKeyValueStore store(path());
  // Broken content reads as an empty store instead of throwing, and the store stays writable. The
  // old bytes must turn up unchanged under the ".unreadable" name.
  EXPECT_FALSE(store.get(QStringLiteral("session")));
  store.set(QStringLiteral("k"), QStringLiteral("v"));
  QFile aside(path() + QStringLiteral(".unreadable"));
  ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
  EXPECT_EQ(aside.readAll(), QByteArray("{\"session\": tor"));
}

// A writer killed at random moments leaves the file with one whole value, never a torn one.
TEST_F(FileStorage, KilledWriterNeverLeavesATornValue) {
  const QString file = path();
  {
    // The seed uses the letter a, which the writer below never uses, so finding it later means no
    // writer's value was kept.
    FileKeyValueStore seed(file);
    seed.set(QStringLiteral("v"), QString(200000, u'a'));
  }
  // How many values the writer has set, shared with it; the kill waits for the first of them,
  // however late a busy machine starts the child.
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  // The mapping is shared across fork, so the parent sees the child's increments; an ordinary
  // variable would be copied into the child.
  auto* written = new (shared) std::atomic<int>(0);
  for (int round = 0; round < 6; ++round) {
    // Reset before the fork, or the count of the previous round would pass for a first write of
    // the new child.
    written->store(0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop and so never returns into gtest; SIGKILL is what ends it.
    if (child == 0) {
      FileKeyValueStore store(file);
      for (int i = 0;; ++i) {
        // Each value repeats one letter, and both letter and length change between writes. For i =
        // 23 it is 200002 times e (23 % 7 = 2, 23 % 20 = 3), so a mix of two writes would show as
        // differing letters.
        store.set(QStringLiteral("v"), QString(200000 + i % 7, QChar(u'b' + i % 20)));
        written->fetch_add(1);
      }
    }
    const bool started = testing::spinUntil([&] { return written->load() > 0; }, std::chrono::seconds(60));
    // Then the kill lands somewhere in a later write, at a moment that differs per round.
    if (started) std::this_thread::sleep_for(std::chrono::milliseconds(3 + 11 * round));
    ::kill(child, SIGKILL);
    // The child is reaped before the file is read, so no write can still be running, and before
    // the assertion, so a failed round leaves no process behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(started) << "round " << round << ": the writer set no value";

    FileKeyValueStore reader(file);
    const auto value = reader.get(QStringLiteral("v"));
    ASSERT_TRUE(value.has_value()) << "round " << round;
    ASSERT_GE(value->size(), 200000);
    // Every character equals the first one, so the value comes from a single write.
    EXPECT_EQ(value->count(value->front()), value->size()) << "round " << round;
    EXPECT_NE(value->front(), u'a') << "round " << round << ": the writer's values were lost";
    EXPECT_FALSE(QFile::exists(file + QStringLiteral(".unreadable")));
    // Temporary files of the killed writer are swept by the next writer.
    reader.set(QStringLiteral("w"), QStringLiteral("x"));
    EXPECT_EQ(QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files), QStringList{QStringLiteral("storage.json")});
  }
  ::munmap(shared, sizeof(std::atomic<int>));
}

TEST_F(FileStorage, AsynchronousFormReportsThroughFutures) {
  FileSecureStorage storage(path());
  ASSERT_TRUE(testing::settle(storage.write(QStringLiteral("session"), QStringLiteral("s"))));
  EXPECT_EQ(testing::resultOf(storage.read(QStringLiteral("session"))), QStringLiteral("s"));
  ASSERT_TRUE(testing::settle(storage.remove(QStringLiteral("session"))));
  // A removed key reads as a success without a value, not as a failure.
  EXPECT_EQ(testing::resultOf(storage.read(QStringLiteral("session"))), std::nullopt);

  // /dev/null is not a directory, so nothing can be created below it, even by root. The error has
  // to arrive in the future, not as an exception from write.
  FileSecureStorage broken(QStringLiteral("/dev/null/storage.json"));
  auto failed = broken.write(QStringLiteral("k"), QStringLiteral("v"));
  ASSERT_TRUE(testing::settle(failed));
  EXPECT_TRUE(failed.failed());
}

TEST(FileStoragePath, FollowsTheXdgConfigDirectory) {
  QTemporaryDir config;
  const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
  EXPECT_EQ(FileSecureStorage::defaultPath(), config.path() + QStringLiteral("/quillon/storage.json"));
  // If the variable was unset before, it is now empty, which the XDG rules treat the same way.
  qputenv("XDG_CONFIG_HOME", previous);
}

// Without a session bus (as on CI) the platform storage falls back to the private file.
TEST(PlatformStorage, WithoutAKeyringUsesTheFileUnderTheConfigDirectory) {
  QTemporaryDir config;
  const QByteArray previousConfig = qgetenv("XDG_CONFIG_HOME");
  const QByteArray previousBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
  // Both variables are changed before the storage is created, so its choice of backend sees them.
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto storage = platformStorage();
  ASSERT_TRUE(testing::settle(storage->write(QStringLiteral("installation-id"), QStringLiteral("x"))));
  EXPECT_EQ(testing::resultOf(storage->read(QStringLiteral("installation-id"))), QStringLiteral("x"));
  const QString file = config.path() + QStringLiteral("/quillon/storage.json");
  // A separate store on the expected path finds the value, which proves it went to the file and
  // not to a keyring.
  EXPECT_EQ(FileKeyValueStore(file).get(QStringLiteral("installation-id")), QStringLiteral("x"));
  EXPECT_EQ(modeOf(file), 0600u);
  qputenv("XDG_CONFIG_HOME", previousConfig);
  // An address that was unset stays unset; no empty one is put in its place.
  if (!previousBus.isEmpty()) qputenv("DBUS_SESSION_BUS_ADDRESS", previousBus);
}

}  // namespace
}  // namespace quillon
