/*
 * Converts the version constants compiled into the program to Qt types; build text too large for
 * qlonglong also gives 0.
 */
#include "app/app_version.h"

#include "quillon/build_settings.h"

namespace quillon {

QString installedVersion() { return QString::fromLatin1(settings::kVersion); }

int64_t installedBuild() { return buildNumberOf(QString::fromLatin1(settings::kBuildNumber)); }

int64_t buildNumberOf(const QString& text) {
  bool ok = false;
  const qlonglong value = text.toLongLong(&ok);
  return ok ? value : 0;
}

}  // namespace quillon
