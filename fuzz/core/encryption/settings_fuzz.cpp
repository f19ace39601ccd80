// The encryption text of a VLESS user as a shared link or a hand-edited file may carry it:
// parsing never fails badly, and what it accepts keeps the promises the handshake relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/outbound/encryption/encryption_config.h"

using namespace quillon::core::encryption;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Half the inputs start with the method, so the fuzzer reaches past the first block.
  std::string text;
  if (size > 0 && (data[0] & 1)) text = "mlkem768x25519plus.";
  if (size > 0) text.append(reinterpret_cast<const char*>(data + 1), size - 1);
  auto config = parseEncryptionConfig(text);
  if (!config) return 0;
  if (config->keys.empty() || config->lengths.empty()) std::abort();
  const PaddingRange& first = config->lengths.front();
  if (first.probability < 100 || first.min < 35 || first.min > first.max) std::abort();
  std::size_t total = 0;
  for (const auto& range : config->lengths) {
    if (range.min > range.max) std::abort();
    total += range.max;
  }
  if (total > 18 + 65535) std::abort();
  for (const auto& key : config->keys)
    if (key.bytes.size() != (key.mlkem ? 1184u : 32u)) std::abort();
  return 0;
}
