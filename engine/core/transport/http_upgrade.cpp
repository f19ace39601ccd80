/*
 * Sends an upgrade request on an open stream, waits for the answer and returns the stream for raw
 * use, provided the status is 101 and both upgrade headers match. On failure it returns an error
 * and leaves closing the stream to the caller.
 */
#include "core/transport/http_upgrade.h"

#include "core/stream/prefixed_stream.h"
#include "core/transport/http_head.h"

namespace quillon::core {

boost::asio::awaitable<Result<StreamPtr>> httpUpgradeHandshake(StreamPtr inner, const HttpUpgradeConfig& config,
                                                                const std::string& host) {
  std::string req = "GET " + config.path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  appendRequestHeaders(req, config.headers);
  req += "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  auto w = co_await writeAll(*inner, boost::asio::buffer(req));
  if (w.ec) co_return Error("httpupgrade: send request: " + w.ec.message());
  auto head = co_await readResponseHead(*inner);
  if (!head) co_return Error::wrap("httpupgrade", head.error());
  if (head->status != 101)
    co_return Error("httpupgrade: upgrade refused with HTTP status " + std::to_string(head->status));
  if (!equalsIgnoreCase(head->header("Upgrade"), "websocket") || !equalsIgnoreCase(head->header("Connection"), "upgrade"))
    co_return Error("httpupgrade: response lacks the upgrade headers");
  // Payload read along with the head goes in front of the stream, or the peer's first bytes would
  // be lost.
  co_return withPrefix(std::move(head->leftover), std::move(inner));
}

}  // namespace quillon::core
