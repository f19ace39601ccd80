#pragma once
// Reading configuration JSON without exceptions: every accessor checks the type first and
// returns an error that names the member by its path.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillon::core::json {

using Json = nlohmann::ordered_json;

// Parses `bytes`; `what` names the document in the error ("outbound", "configuration").
Result<Json> parse(std::string_view bytes, std::string_view what);
// Compact text of a value (invalid UTF-8 replaced, never throws).
std::string dump(const Json& value);

// The member, or nullptr when it is absent or null.
const Json* member(const Json& object, std::string_view key);

Result<std::string> text(const Json* value, std::string_view path, std::string fallback = {});
Result<std::vector<std::string>> textList(const Json* value, std::string_view path);
Result<std::uint64_t> integer(const Json* value, std::string_view path, std::uint64_t min, std::uint64_t max,
                              std::uint64_t fallback);
Result<bool> boolean(const Json* value, std::string_view path, bool fallback);
// An object or absent; the error names `path` otherwise.
Status objectOrAbsent(const Json* value, std::string_view path);

std::string join(std::string_view path, std::string_view key);

}  // namespace quillon::core::json
