/*
 * Gives the record layer's failures a Boost.System category, so that an EncryptionErrc can travel
 * as a plain error_code and still be turned back into text.
 */
#include "core/outbound/encryption/encryption_error.h"

#include <string>

namespace quillon::core::encryption {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "vless-encryption"; }
  std::string message(int ev) const override {
    switch (static_cast<EncryptionErrc>(ev)) {
      case EncryptionErrc::badRecordHeader: return "vless encryption: bad record header";
      case EncryptionErrc::badRecord: return "vless encryption: record does not open";
      case EncryptionErrc::badServerPadding: return "vless encryption: server padding does not open";
      case EncryptionErrc::ticketRefused: return "vless encryption: 0-RTT ticket refused, new handshake needed";
      case EncryptionErrc::truncatedRecord: return "vless encryption: connection ended inside a record";
    }
    // Reached for numbers outside the enum, such as 0.
    return "vless encryption: unknown error";
  }
};

}  // namespace

const boost::system::error_category& encryptionCategory() {
  // Boost compares categories without an id by address, so codes match only if they all share this
  // one object.
  static const Category category;
  return category;
}

}  // namespace quillon::core::encryption
