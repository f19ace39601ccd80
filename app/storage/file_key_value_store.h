#pragma once
// Key-value texts in one file that only its owner may read (0600, in a 0700 directory).
// Every change replaces the whole file atomically (temporary file, fsync, rename, fsync
// of the directory), so a crash leaves either the old or the new content, never a torn one.

#include <QString>
#include <map>
#include <optional>

namespace quillon {

class FileKeyValueStore {
 public:
  explicit FileKeyValueStore(QString path);

  std::optional<QString> get(const QString& key);
  // Both throw StorageError when the file cannot be replaced; memory then stays as it was.
  void set(const QString& key, const QString& value);
  void erase(const QString& key);

  const QString& path() const { return _path; }

 private:
  void load();
  void persist(const std::map<QString, QString>& values);
  void sweepTemporaries();

  QString _path;
  bool _loaded = false;
  bool _swept = false;
  std::map<QString, QString> _values;
};

}  // namespace quillon
