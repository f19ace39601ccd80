#pragma once
// The error of a failed X.509 path validation, by OpenSSL's verify result: the texts of
// core/security/tls.h, so that the kind of failure survives whichever TLS client met it.

#include "base/error.h"

namespace quillon::core {

Error x509VerifyFailure(long verifyResult);

}  // namespace quillon::core
