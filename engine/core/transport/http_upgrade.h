#pragma once
// The "httpupgrade" transport: an HTTP/1.1 upgrade request, a 101 answer, then raw bytes.
// The answer is awaited before any payload goes out, since the reference server drops bytes
// that arrive behind its request.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/result.h"
#include "core/config/config.h"
#include "core/stream/stream.h"

namespace quillon::core {

boost::asio::awaitable<Result<StreamPtr>> httpUpgradeHandshake(StreamPtr inner, const HttpUpgradeConfig& config,
                                                                const std::string& host);

}  // namespace quillon::core
