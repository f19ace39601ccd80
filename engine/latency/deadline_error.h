#pragma once
// The error of an engine-imposed time limit (a connect limit, a request's own limit). It is
// distinct from the kernel's ETIMEDOUT so that callers can tell "we gave up" from a system error.

#include <boost/system/error_code.hpp>

namespace quillon::latency {

const boost::system::error_category& deadlineCategory();

inline boost::system::error_code deadlineExceeded() { return {1, deadlineCategory()}; }

}  // namespace quillon::latency
