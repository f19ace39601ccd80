/*
 * Gives the configuration readers typed access to JSON that reports a wrong type as an error. The
 * lookup hands back a pointer, null for a member that is absent or null, and the typed readers
 * take that pointer and answer null with their fallback. So a lookup and a read chain in one
 * expression, and a required member has to be checked for by the caller.
 */
#include "core/config/json_read.h"

namespace quillon::core::json {

Result<Json> parse(std::string_view bytes, std::string_view what) {
  Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Error(std::string(what) + " is not valid JSON");
  return value;
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const Json* member(const Json& object, std::string_view key) {
  // Called on a non-object this finds nothing, so the caller must check the shape first if it
  // matters.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string join(std::string_view path, std::string_view key) {
  std::string out(path);
  if (!out.empty()) out += '.';
  out += key;
  return out;
}

Result<std::string> text(const Json* value, std::string_view path, std::string fallback) {
  if (!value) return fallback;
  if (!value->is_string()) return Error(std::string(path) + " must be a text");
  return value->get_ref<const std::string&>();
}

Result<std::vector<std::string>> textList(const Json* value, std::string_view path) {
  std::vector<std::string> out;
  if (!value) return out;
  if (!value->is_array()) return Error(std::string(path) + " must be a list of texts");
  for (const auto& item : *value) {
    if (!item.is_string()) return Error(std::string(path) + " must be a list of texts");
    out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

Result<std::uint64_t> integer(const Json* value, std::string_view path, std::uint64_t min, std::uint64_t max,
                              std::uint64_t fallback) {
  // The fallback is not held to the range, so a caller can pass 0 with a minimum of 1 to tell an
  // absent member from a written one.
  if (!value) return fallback;
  std::string range = std::string(path) + " must be an integer in " + std::to_string(min) + "-" + std::to_string(max);
  if (value->is_number_unsigned()) {
    auto v = value->get<std::uint64_t>();
    if (v < min || v > max) return Error(range);
    return v;
  }
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    // The sign is tested before the casts, since -1 as unsigned would be 18446744073709551615.
    if (v < 0 || static_cast<std::uint64_t>(v) < min || static_cast<std::uint64_t>(v) > max) return Error(range);
    return static_cast<std::uint64_t>(v);
  }
  return Error(range);
}

Result<bool> boolean(const Json* value, std::string_view path, bool fallback) {
  if (!value) return fallback;
  if (!value->is_boolean()) return Error(std::string(path) + " must be true or false");
  return value->get<bool>();
}

Status objectOrAbsent(const Json* value, std::string_view path) {
  if (value && !value->is_object()) return Error(std::string(path) + " must be an object");
  return okStatus();
}

}  // namespace quillon::core::json
