/*
 * Supplies the process name and the version from the build settings.
 */
#include "app/app_info.h"

#include "quillon/build_settings.h"

namespace quillon {

QString appName() { return QStringLiteral("quillon"); }
QString appVersion() { return QString::fromLatin1(settings::kVersion); }

}  // namespace quillon
