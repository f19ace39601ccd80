// Every handshake message parser of the client on arbitrary bodies, and the ClientHello parser
// with the retry hello built from what it accepts: no read outside the input, and what they
// return lies inside it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/security/tls13/client_hello.h"
#include "core/security/tls13/client_hello_retry.h"
#include "core/security/tls13/messages.h"
#include "core/security/tls13/tls13_constants.h"

using namespace quillon::core::tls13;

namespace {

bool inside(std::span<const unsigned char> part, std::span<const unsigned char> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const unsigned char> input(data, size);
  (void)parseServerHello(input);
  (void)parseEncryptedExtensions(input);
  (void)parseCertificate(input);
  (void)parseCertificateRequest(input);
  (void)parseKeyUpdate(input);
  if (auto cv = parseCertificateVerify(input); cv && !inside(cv->signature, input)) std::abort();
  if (auto ext = parseExtensions(input)) {
    for (const auto& e : *ext)
      if (!inside(e.body, input)) std::abort();
  }
  if (auto hello = parseClientHello(input)) {
    if (!inside(hello->sessionId, input) || !inside(hello->cipherSuites, input)) std::abort();
    // A retry built from an accepted hello parses again. Only a hello without a cookie can be
    // the first one (a second HelloRetryRequest is refused before any retry is built), and the
    // retry adds the server's.
    const bool hasCookie = std::any_of(hello->extensions.begin(), hello->extensions.end(),
                                       [](const Extension& e) { return e.type == kExtCookie; });
    if (!hasCookie) {
      BuiltHello first;
      first.message.assign(input.begin(), input.end());
      if (auto retry = retryClientHello(first, kGroupX25519, input.first(std::min<std::size_t>(size, 8)))) {
        if (!parseClientHello(retry->message)) std::abort();
      }
    }
  }
  return 0;
}
