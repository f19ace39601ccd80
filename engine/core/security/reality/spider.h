#pragma once
// What a REALITY client does on a connection whose server showed a real certificate for the
// name instead of the REALITY one (the server relayed us to the site it imitates, or someone
// in between holds a valid certificate): it browses the site over HTTP/2 for a while like a
// visitor would, in the background, and never sends proxy data over it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "core/cancel_scope.h"
#include "core/security/reality/spider_params.h"
#include "core/stream/stream.h"

namespace quillon::core::reality {

// The longest a crawl runs before it gives the connection up.
inline constexpr std::chrono::seconds kCrawlLimit{60};

// Starts the crawl on `connection` (TLS to the real site) on the current executor and returns
// at once; the crawl closes the connection when it is done, after kCrawlLimit, or when `scope`
// is cancelled.
asio::awaitable<void> startCrawl(StreamPtr connection, std::string serverName, SpiderParams params,
                                 CancelScopePtr scope);

// Waits `delay`, or less when `scope` is cancelled.
asio::awaitable<void> pauseFor(std::chrono::milliseconds delay, CancelScopePtr scope);

}  // namespace quillon::core::reality
