/*
 * Writes HTTP/1.1 request heads and chunk size lines as text, and decides how a response body
 * ends. formatRequest copies header names and values as given and adds the body framing header
 * itself. bodyFraming looks at the status, then Transfer-Encoding, then Content-Length, and
 * otherwise falls back to reading until the close.
 */
#include "core/transport/xhttp/h1_message.h"

#include <charconv>

namespace quillon::core::xhttp {

std::string formatRequest(const H1Request& r) {
  std::string out = r.method + " " + r.path + " HTTP/1.1\r\nHost: " + r.host + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  if (r.body == RequestBody::length) out += "Content-Length: " + std::to_string(r.contentLength) + "\r\n";
  if (r.body == RequestBody::chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!r.keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string chunkHead(std::size_t size) {
  char hex[24];
  // A 64-bit size takes at most 16 hex digits, so the buffer suffices and ec needs no check; 4096
  // becomes "1000".
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, size, 16);
  return std::string(hex, end) + "\r\n";
}

Result<BodyFraming> bodyFraming(const HttpResponseHead& head) {
  BodyFraming f;
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304) {
    f.kind = BodyFraming::Kind::none;
    return f;
  }
  bool sawLength = false;
  for (const auto& [k, v] : head.headers) {
    if (equalsIgnoreCase(k, "Transfer-Encoding")) {
      // Chunked must be the last coding; anything else leaves the length to the close.
      std::string_view s = v;
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      auto comma = s.rfind(',');
      // For "gzip, chunked" this is " chunked", hence the trim that follows.
      std::string_view last = comma == std::string_view::npos ? s : s.substr(comma + 1);
      while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
      f.kind = equalsIgnoreCase(last, "chunked") ? BodyFraming::Kind::chunked : BodyFraming::Kind::untilClose;
      return f;
    }
  }
  for (const auto& [k, v] : head.headers) {
    if (!equalsIgnoreCase(k, "Content-Length")) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return Error("malformed HTTP Content-Length");
    // Repeated headers pass when they agree: 5 and 5 give 5, while 5 and 6 fail.
    if (sawLength && n != f.length) return Error("conflicting HTTP Content-Length headers");
    sawLength = true;
    f.kind = BodyFraming::Kind::length;
    f.length = n;
  }
  return f;
}

}  // namespace quillon::core::xhttp
