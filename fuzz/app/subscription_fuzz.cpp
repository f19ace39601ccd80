// Subscription texts from anywhere: only format errors may come out, never more than the
// server limit, and every server they yield can be turned into an outbound object.

#include <cstdint>
#include <cstdlib>

#include "app/errors/errors.h"
#include "app/model/node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  std::vector<quillon::Node> nodes;
  try {
    nodes = quillon::parseSubscription(text);
  } catch (const quillon::FormatError&) {
    return 0;
  }
  if (nodes.empty() || nodes.size() > size_t(quillon::kMaxServers)) std::abort();
  for (const quillon::Node& node : nodes) {
    (void)node.outbound();  // a parsed server always has one
    try {
      (void)node.encryptedOutbound();
    } catch (const quillon::FormatError&) {
    }
  }
  if (quillon::refreshedNodeIndex(nodes.front(), nodes) < 0) std::abort();
  return 0;
}
