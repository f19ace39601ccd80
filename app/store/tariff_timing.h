#pragma once
// The small line of a plan's dates and VLESS figures that the WireGuard page shows under its
// profiles.

#include <QStringList>

#include "app/model/usage.h"

namespace quillon {

// The line's texts in order; empty when nothing of the plan is known.
QStringList tariffTiming(const Usage& usage, bool saved);

}  // namespace quillon
