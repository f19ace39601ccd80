#pragma once
// Error codes of Vision's streams, so that what went wrong reaches the other end of a
// connection with its meaning.

#include <boost/system/error_code.hpp>

namespace quillon::core::vision {

enum class VisionErrc {
  truncatedBlock = 1,  // the connection ended inside a padding block
  badMuxFrame,         // a Mux.Cool/XUDP frame that cannot be read
};

const boost::system::error_category& visionCategory();

inline boost::system::error_code make_error_code(VisionErrc e) { return {static_cast<int>(e), visionCategory()}; }

}  // namespace quillon::core::vision

template <>
struct boost::system::is_error_code_enum<quillon::core::vision::VisionErrc> : std::true_type {};
