#pragma once
// The two fields of a server's leaf certificate that tell the REALITY server's throw-away
// certificate apart: its Ed25519 key and its signature value.

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace quillon::core::reality {

struct Ed25519Leaf {
  std::array<unsigned char, 32> publicKey{};
  std::vector<unsigned char> signature;  // the certificate's signatureValue as it stands
};

// The Ed25519 key and signature value of a DER certificate; nothing for another key type or
// for bytes that are no certificate.
std::optional<Ed25519Leaf> ed25519LeafOf(std::span<const unsigned char> der);

}  // namespace quillon::core::reality
