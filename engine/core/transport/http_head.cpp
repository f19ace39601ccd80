/*
 * Parses a complete HTTP/1.1 response head into a status and a header list, and builds parts of
 * the request text that precedes it. The parser keeps headers in arrival order and rejects the
 * whole head at the first malformed line. Header names and tokens are compared without regard to
 * case, both in the lookups on a parsed head and in the check for a configured User-Agent.
 */
#include "core/transport/http_head.h"

#include <algorithm>
#include <cctype>
#include <boost/asio/error.hpp>
#include <charconv>

namespace quillon::core {

// The size test comes first because std::equal reads as many characters of b as a has. tolower
// needs the cast, as a negative char is undefined input.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string HttpResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoreCase(k, name)) return v;
  return {};
}

// For "keep-alive, Upgrade" and the token "upgrade", the first pass compares "keep-alive", the
// second trims " Upgrade" and matches. Repeated headers of that name are searched as well.
bool HttpResponseHead::headerHasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : headers) {
    if (!equalsIgnoreCase(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (equalsIgnoreCase(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

Result<HttpResponseHead> parseResponseHead(std::string_view head) {
  HttpResponseHead out;
  auto lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) return Error("malformed HTTP response");
  std::string_view status = head.substr(0, lineEnd);
  if (!status.starts_with("HTTP/1.1 ") && !status.starts_with("HTTP/1.0 ")) return Error("malformed HTTP response");
  // The prefix is nine characters long, so the code sits at 9 to 11, and the character at 12, if
  // there is one, must be a space: "HTTP/1.1 1011" is refused.
  std::string_view code = status.substr(9, 3);
  // Three digits: from_chars alone also takes a sign ("-01").
  const bool digits = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
  int value = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  if (!digits || ec != std::errc() || end != code.data() + 3 || (status.size() > 12 && status[12] != ' '))
    return Error("malformed HTTP response status");
  out.status = value;
  std::string_view rest = head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    if (e == std::string_view::npos) return Error("malformed HTTP response header");
    std::string_view line = rest.substr(0, e);
    rest.remove_prefix(e + 2);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error("malformed HTTP response header");
    // Split at the first colon only, so a value may hold more of them.
    out.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return out;
}

std::string hostHeader(const std::string& configured, const std::string& tlsName, const std::string& address) {
  const std::string& h = !configured.empty() ? configured : !tlsName.empty() ? tlsName : address;
  if (h.find(':') != std::string::npos && !h.starts_with('[')) return "[" + h + "]";
  return h;
}

// Each line ends in CRLF, but the blank line that ends the head is left to the caller.
void appendRequestHeaders(std::string& request, const std::vector<std::pair<std::string, std::string>>& headers) {
  bool userAgent = false;
  for (const auto& [k, v] : headers) {
    request += k + ": " + v + "\r\n";
    userAgent = userAgent || equalsIgnoreCase(k, "User-Agent");
  }
  if (!userAgent)
    request += "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/138.0.0.0 Safari/537.36\r\n";
}

}  // namespace quillon::core
