#pragma once
// Failures of the VLESS encryption record layer, as error codes of its streams.

#include <boost/system/error_code.hpp>

namespace quillon::core::encryption {

enum class EncryptionErrc {
  badRecordHeader = 1,  // not 17 03 03 with a length we accept
  badRecord,            // the record does not open with the session's key
  badServerPadding,
  ticketRefused,        // the 0-RTT ticket was not taken: the next connection does a full handshake
  truncatedRecord,
};

const boost::system::error_category& encryptionCategory();

inline boost::system::error_code make_error_code(EncryptionErrc e) { return {static_cast<int>(e), encryptionCategory()}; }

}  // namespace quillon::core::encryption

template <>
struct boost::system::is_error_code_enum<quillon::core::encryption::EncryptionErrc> : std::true_type {};
