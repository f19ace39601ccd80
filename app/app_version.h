#pragma once
// The version and build number of this installation, both fixed by the build: the project
// version, and the build number the release build passes in (none in a developer build).

#include <QString>
#include <cstdint>

namespace quillon {

QString installedVersion();
int64_t installedBuild();

// A build number from its text; 0 when the text is not an integer.
int64_t buildNumberOf(const QString& text);

}  // namespace quillon
