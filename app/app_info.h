#pragma once
// Names the process presents to the toolkit (settings paths, the keyring's labels).

#include <QString>

namespace quillon {

QString appName();
QString appVersion();

}  // namespace quillon
