/*
 * Keeps a map of texts in memory and mirrors it to one JSON file. The first call to get, set or
 * erase fills the map through load; after that get answers from memory, while set and erase hand a
 * changed copy to persist and adopt it once it is on disk. The file is read once per object, so a
 * change made to it by another process goes unnoticed.
 */
#include "app/storage/file_key_value_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <string>

#include "app/model/json.h"
#include "app/storage/secure_storage.h"

namespace quillon {

namespace {

[[noreturn]] void fail(const std::string& what) { throw StorageError(what + ": " + std::strerror(errno)); }

// Creates missing directories as private ones; existing ones are left as they are.
void makeDirectories(const QString& dir) {
  const QByteArray path = QFile::encodeName(dir);
  std::string partial;
  for (qsizetype i = 0; i <= path.size(); ++i) {
    // For "/a/b" this creates "/a", then "/a/b"; the leading slash is skipped so that no empty
    // path reaches mkdir.
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      partial.assign(path.constData(), size_t(i));
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) fail("create " + partial);
    }
  }
}

void writeAll(int fd, const QByteArray& bytes) {
  // write may take only part of the bytes or be interrupted by a signal, so the loop goes on from
  // what was accepted.
  qsizetype done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write storage");
    done += n;
  }
}

}  // namespace

FileKeyValueStore::FileKeyValueStore(QString path) : _path(std::move(path)) {}

void FileKeyValueStore::load() {
  if (_loaded) return;
  _loaded = true;
  const QByteArray name = QFile::encodeName(_path);
  // O_NOFOLLOW makes the open fail when the file name itself is a symbolic link.
  int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file is the normal first run and means an empty store.
    if (errno == ENOENT) return;
    fail("open storage");
  }
  QByteArray bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      fail("read storage");
    }
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  ::close(fd);
  auto parsed = parseJson(std::string_view(bytes.constData(), size_t(bytes.size())));
  if (!parsed || !parsed->is_object()) {
    // Never overwrite what cannot be read: keep it beside for the user to recover.
    const QByteArray aside = QFile::encodeName(_path + QStringLiteral(".unreadable"));
    ::rename(name.constData(), aside.constData());
    return;
  }
  // Members that are not strings are skipped.
  for (auto it = parsed->begin(); it != parsed->end(); ++it)
    if (it->is_string()) _values[fromUtf8(it.key())] = fromUtf8(it->get<std::string>());
}

std::optional<QString> FileKeyValueStore::get(const QString& key) {
  load();
  auto it = _values.find(key);
  if (it == _values.end()) return std::nullopt;
  return it->second;
}

void FileKeyValueStore::set(const QString& key, const QString& value) {
  load();
  // The change is made on a copy, so a throw from persist leaves _values matching the old file.
  auto next = _values;
  next[key] = value;
  persist(next);
  _values = std::move(next);
}

void FileKeyValueStore::erase(const QString& key) {
  load();
  // An absent key needs no rewrite of the file.
  if (!_values.contains(key)) return;
  auto next = _values;
  next.erase(key);
  persist(next);
  _values = std::move(next);
}

// A writer that died between creating and renaming its temporary file leaves it behind.
void FileKeyValueStore::sweepTemporaries() {
  if (_swept) return;
  _swept = true;
  const QFileInfo info(_path);
  // Six wildcards match the suffix that mkostemp puts in place of XXXXXX; the longer ".unreadable"
  // does not match and is kept.
  const QStringList leftovers =
      QDir(info.absolutePath()).entryList({info.fileName() + QStringLiteral(".??????")}, QDir::Files | QDir::Hidden);
  for (const QString& name : leftovers) QFile::remove(info.absolutePath() + u'/' + name);
}

void FileKeyValueStore::persist(const std::map<QString, QString>& values) {
  Json object = Json::object();
  for (const auto& [k, v] : values) object[toUtf8(k)] = toUtf8(v);
  const QByteArray bytes = QByteArray::fromStdString(compactJson(object));

  const QString dir = QFileInfo(_path).absolutePath();
  makeDirectories(dir);
  // Must come before mkostemp, or the sweep would delete the file about to be renamed.
  sweepTemporaries();
  // The temporary file lies beside the target because rename is atomic only within one file
  // system.
  QByteArray temp = QFile::encodeName(_path + QStringLiteral(".XXXXXX"));
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail("create storage");
  try {
    if (::fchmod(fd, 0600) != 0) fail("protect storage");
    writeAll(fd, bytes);
    // The bytes must be on disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) fail("sync storage");
  } catch (...) {
    ::close(fd);
    ::unlink(temp.constData());
    throw;
  }
  // Outside the try block, so that a failed close is not followed by a second close of the same
  // descriptor.
  if (::close(fd) != 0) {
    ::unlink(temp.constData());
    fail("close storage");
  }
  if (::rename(temp.constData(), QFile::encodeName(_path).constData()) != 0) {
    ::unlink(temp.constData());
    fail("replace storage");
  }
  // The rename itself must reach the disk too.
  int dirFd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a directory that cannot be opened is not reported as
  // a failure.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace quillon
