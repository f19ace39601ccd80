#pragma once
// Texts the server list shows.

#include <QString>
#include <cstdint>
#include <optional>

namespace quillon {

QString serverCountLabel(int64_t count);
QString bytesLabel(std::optional<int64_t> bytes);

}  // namespace quillon
