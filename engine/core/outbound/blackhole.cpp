/*
 * Ends each connection without dialling: packet flows, and streams with no HTTP response
 * configured, get an error report, while other streams are reported as established and then sent a
 * fixed 403.
 */
#include "core/outbound/blackhole.h"

#include <string_view>

namespace quillon::core {

boost::asio::awaitable<void> Blackhole::serve(const Context& context, const Link& link, Connection& connection) {
  if (!spec_.httpResponse || !link.stream()) {
    link.established(Error("blackhole: connection blocked"));
    co_return;
  }
  static constexpr std::string_view forbidden =
      "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nCache-Control: max-age=3600, public\r\nContent-Length: 0\r\n\r\n";
  link.established(okStatus());
  co_await writeAll(*link.stream(), boost::asio::buffer(forbidden.data(), forbidden.size()));
}

}  // namespace quillon::core
