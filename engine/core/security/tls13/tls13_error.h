#pragma once
// Error codes of the TLS 1.3 record layer, so that what went wrong (and which alert the peer
// sent) reaches readers of the stream by name.

#include <boost/system/error_code.hpp>
#include <cstdint>

namespace quillon::core::tls13 {

enum class TlsErrc {
  recordOverflow = 1,
  badRecordMac,
  unexpectedMessage,
  decodeError,
  keyUpdateFailed,
  // A peer's alert: kPeerAlertBase + its description code.
  peerAlertBase = 1000,
};

const boost::system::error_category& tlsCategory();

inline boost::system::error_code make_error_code(TlsErrc e) { return {static_cast<int>(e), tlsCategory()}; }
inline boost::system::error_code peerAlertError(std::uint8_t alert) {
  return {static_cast<int>(TlsErrc::peerAlertBase) + alert, tlsCategory()};
}

// The registered name of an alert ("bad_certificate"); "alert N" for codes without one.
const char* alertName(std::uint8_t alert);

}  // namespace quillon::core::tls13

template <>
struct boost::system::is_error_code_enum<quillon::core::tls13::TlsErrc> : std::true_type {};
