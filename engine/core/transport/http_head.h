#pragma once
// The HTTP/1.1 exchange that opens the ws and httpupgrade transports: writing the request
// and reading the response head, keeping whatever bytes came after it.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/stream/stream.h"

namespace quillon::core {

struct HttpResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<unsigned char> leftover;  // bytes after the blank line

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  // Whether a comma-separated header holds `token` (case-insensitive).
  bool headerHasToken(std::string_view name, std::string_view token) const;
};

inline constexpr std::size_t kMaxResponseHead = 16 * 1024;

// Parses "HTTP/1.1 101 ...\r\n" + headers + "\r\n" (the text up to and including the blank line).
Result<HttpResponseHead> parseResponseHead(std::string_view head);
boost::asio::awaitable<Result<HttpResponseHead>> readResponseHead(Stream& stream);

// The Host header value: the configured host, else the TLS server name, else the address;
// IPv6 literals in brackets.
std::string hostHeader(const std::string& configured, const std::string& tlsName, const std::string& address);

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// Appends the configured request headers, and a browser's User-Agent unless one of them is that.
void appendRequestHeaders(std::string& request, const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace quillon::core
