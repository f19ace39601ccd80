#pragma once
// The name this device signs in with: "Quillon " and the operating system's own name.

#include <QString>

namespace quillon {

// "Quillon " + the distribution's pretty name from os-release ("Quillon Debian GNU/Linux 12
// (bookworm)"); "Quillon linux" when the system does not say.
QString deviceName();

// PRETTY_NAME of an os-release text (shell-style quoting undone); empty when absent.
QString prettyOsName(const QString& osRelease);

}  // namespace quillon
