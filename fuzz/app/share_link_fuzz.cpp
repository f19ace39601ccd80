// One share link: a format error or a server, whose outbound object always builds and whose
// connect check either passes or names its reason.

#include <cstdint>
#include <cstdlib>

#include "app/errors/errors.h"
#include "app/model/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString link = QStringLiteral("vless://") + QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  try {
    const quillon::Node node = quillon::Node::parse(link);
    const quillon::Json outbound = node.outbound();
    if (outbound["settings"]["vnext"].size() != 1) std::abort();
    try {
      (void)node.encryptedOutbound();
    } catch (const quillon::FormatError& e) {
      if (e.message().isEmpty()) std::abort();
    }
  } catch (const quillon::FormatError&) {
  }
  return 0;
}
