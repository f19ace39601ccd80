/*
 * Reads from a stream until the blank line that ends a response head, then has the head parsed and
 * hands on the bytes behind it as leftover, since they already belong to what follows.
 */
#include <boost/asio/error.hpp>

#include "core/transport/http_head.h"

namespace quillon::core {

boost::asio::awaitable<Result<HttpResponseHead>> readResponseHead(Stream& stream) {
  std::vector<unsigned char> data;
  data.reserve(1024);
  unsigned char chunk[2048];
  std::size_t searched = 0;
  for (;;) {
    auto r = co_await stream.readSome(boost::asio::buffer(chunk));
    data.insert(data.end(), chunk, chunk + r.bytes);
    std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
    // Steps back three bytes for a terminator split between reads: after 100 bytes ending in
    // "\r\n\r", the search resumes at 97.
    auto end = view.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    if (end != std::string_view::npos) {
      auto head = parseResponseHead(view.substr(0, end + 4));
      if (!head) co_return head.error();
      head->leftover.assign(data.begin() + static_cast<std::ptrdiff_t>(end + 4), data.end());
      co_return head;
    }
    searched = data.size();
    if (data.size() > kMaxResponseHead) co_return Error("HTTP response head is too large");
    if (r.ec == boost::asio::error::eof) co_return Error("connection closed before the HTTP response");
    if (r.ec) co_return Error("read HTTP response: " + r.ec.message());
  }
}

}  // namespace quillon::core
