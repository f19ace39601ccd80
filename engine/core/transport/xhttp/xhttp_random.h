#pragma once
// The random choices of an xhttp session: its id, and values drawn from configured ranges.

#include <cstdint>
#include <string>

#include "core/config/config.h"

namespace quillon::core::xhttp {

// A fresh random (version 4) UUID in lower case: the session id the server files uploads under.
std::string newSessionId();

// A value in [from, to), or `from` when the range is one value.
std::int64_t pick(const IntRange& range);

}  // namespace quillon::core::xhttp
