#include "core/security/raw_access.h"

namespace quillon::core {

RawAccess* rawAccessOf(Stream& stream) { return dynamic_cast<RawAccess*>(&stream); }

}  // namespace quillon::core
