#include "core/transport/grpc/grpc_path.h"

namespace quillon::core::grpc {

namespace {

bool keptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    // Reserved characters a path segment may carry as they are.
    case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string escapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (keptInSegment(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string tunnelPath(std::string_view serviceName, bool multiMode) {
  if (!serviceName.starts_with('/'))
    return "/" + escapePathSegment(serviceName) + (multiMode ? "/TunMulti" : "/Tun");
  std::size_t last = serviceName.rfind('/');
  // The service is everything between the first and the last slash, segment by segment.
  std::string_view service = serviceName.substr(1, last > 1 ? last - 1 : 0);
  std::string path = "/";
  for (std::size_t at = 0;;) {
    std::size_t slash = service.find('/', at);
    path += escapePathSegment(service.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    path += '/';
    at = slash + 1;
  }
  // "tun|multi": a server serves both; a client asks for the one of its mode, and a single
  // name serves either mode.
  std::string_view method = serviceName.substr(last + 1);
  std::size_t bar = method.find('|');
  if (bar != std::string_view::npos) {
    if (multiMode) {
      std::string_view rest = method.substr(bar + 1);
      method = rest.substr(0, rest.find('|'));
    } else {
      method = method.substr(0, bar);
    }
  }
  path += '/';
  path += method;
  return path;
}

}  // namespace quillon::core::grpc
