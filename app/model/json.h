#pragma once
// JSON as the app stores and sends it: one library, member order kept, UTF-8 text.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

using Json = nlohmann::ordered_json;

inline std::string toUtf8(const QString& text) { return text.toStdString(); }
inline QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// The text of a JSON string member, or none when absent or not a string.
std::optional<QString> textMember(const Json& object, std::string_view key);

// Parses JSON text; none on a syntax error or on nesting deeper than the app ever writes
// or reads (outside documents must not exhaust the stack of later recursive copies).
std::optional<Json> parseJson(std::string_view text);

inline constexpr int kMaxJsonDepth = 200;

// Compact JSON text (invalid UTF-8 inside strings is replaced, never thrown on).
std::string compactJson(const Json& value);

}  // namespace quillon
