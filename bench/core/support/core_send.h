#pragma once
// The load sink's exchange through this core: dial by tag "proxy", the length in 8 bytes, the
// bytes, and the sink's one byte back.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "core/instance.h"

namespace quillon::core::bench {

// Seconds from the dial to the sink's answer; aborts when the dial or a write fails.
boost::asio::awaitable<double> sendThroughCore(InstancePtr instance, std::string target, std::size_t bytes);

}  // namespace quillon::core::bench
