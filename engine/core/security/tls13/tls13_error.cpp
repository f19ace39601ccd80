/*
 * Turns the record layer's error numbers into text. One category covers two ranges: the small
 * TlsErrc values, with a fixed sentence each, and the values from peerAlertBase up, where the
 * excess over the base is the alert byte the peer sent. The header's make_error_code and
 * peerAlertError tie their codes to this category, and message() looks the alerts up through
 * alertName.
 */
#include "core/security/tls13/tls13_error.h"

#include <string>

namespace quillon::core::tls13 {

namespace {

class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls13"; }
  std::string message(int ev) const override {
    // Tested before the switch because single alerts have no enumerator: 1042 leaves 42 and reads
    // "bad_certificate", while 1000 itself is close_notify.
    if (ev >= static_cast<int>(TlsErrc::peerAlertBase))
      return std::string("tls: peer sent alert ") +
             alertName(static_cast<std::uint8_t>(ev - static_cast<int>(TlsErrc::peerAlertBase)));
    switch (static_cast<TlsErrc>(ev)) {
      case TlsErrc::recordOverflow:
        return "tls: record overflow";
      case TlsErrc::badRecordMac:
        return "tls: record authentication failed";
      case TlsErrc::unexpectedMessage:
        return "tls: unexpected message";
      case TlsErrc::decodeError:
        return "tls: malformed record";
      case TlsErrc::keyUpdateFailed:
        return "tls: key update failed";
      default:
        return "tls: error";
    }
  }
};

}  // namespace

const boost::system::error_category& tlsCategory() {
  // Error codes compare their categories by address, so there has to be exactly one instance; the
  // function-local static is built on first use, safely across threads.
  static const TlsCategory category;
  return category;
}

// Returns string literals, so the pointer stays valid for the whole run and needs no freeing.
const char* alertName(std::uint8_t alert) {
  switch (alert) {
    case 0:
      return "close_notify";
    case 10:
      return "unexpected_message";
    case 20:
      return "bad_record_mac";
    case 22:
      return "record_overflow";
    case 40:
      return "handshake_failure";
    case 42:
      return "bad_certificate";
    case 43:
      return "unsupported_certificate";
    case 44:
      return "certificate_revoked";
    case 45:
      return "certificate_expired";
    case 46:
      return "certificate_unknown";
    case 47:
      return "illegal_parameter";
    case 48:
      return "unknown_ca";
    case 49:
      return "access_denied";
    case 50:
      return "decode_error";
    case 51:
      return "decrypt_error";
    case 70:
      return "protocol_version";
    case 71:
      return "insufficient_security";
    case 80:
      return "internal_error";
    case 86:
      return "inappropriate_fallback";
    case 90:
      return "user_canceled";
    case 109:
      return "missing_extension";
    case 110:
      return "unsupported_extension";
    case 112:
      return "unrecognized_name";
    case 113:
      return "bad_certificate_status_response";
    case 115:
      return "unknown_psk_identity";
    case 116:
      return "certificate_required";
    case 120:
      return "no_application_protocol";
    case 121:
      return "ech_required";
    default:
      return "unknown";
  }
}

}  // namespace quillon::core::tls13
