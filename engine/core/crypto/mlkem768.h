#pragma once
// ML-KEM-768, the module-lattice key encapsulation (FIPS 203), for hybrid key shares
// (X25519MLKEM768 in TLS 1.3) and VLESS encryption. Deterministic entry points take their
// randomness as arguments so that the official test vectors can drive them; the others draw
// it from the system's generator.

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "base/result.h"

namespace quillon::core::crypto {

inline constexpr std::size_t kMlKem768EncapsulationKeySize = 1184;
inline constexpr std::size_t kMlKem768DecapsulationKeySize = 2400;
inline constexpr std::size_t kMlKem768CiphertextSize = 1088;
inline constexpr std::size_t kMlKemSharedSecretSize = 32;
inline constexpr std::size_t kMlKemSeedSize = 64;  // d ‖ z

using MlKemSharedSecret = std::array<unsigned char, kMlKemSharedSecretSize>;

struct MlKem768KeyPair {
  std::vector<unsigned char> encapsulationKey;  // 1184 bytes
  std::vector<unsigned char> decapsulationKey;  // 2400 bytes
};

struct MlKem768Encapsulation {
  std::vector<unsigned char> ciphertext;  // 1088 bytes
  MlKemSharedSecret sharedSecret{};
};

// ML-KEM.KeyGen_internal(d, z) with seed = d ‖ z.
MlKem768KeyPair mlkem768KeyPairFromSeed(std::span<const unsigned char, kMlKemSeedSize> seed);
MlKem768KeyPair mlkem768GenerateKeyPair();

// ML-KEM.Encaps with the key checked as FIPS 203 demands (length and modulus check).
Result<MlKem768Encapsulation> mlkem768Encapsulate(std::span<const unsigned char> encapsulationKey);
Result<MlKem768Encapsulation> mlkem768EncapsulateWith(std::span<const unsigned char> encapsulationKey,
                                                       std::span<const unsigned char, 32> randomness);

// ML-KEM.Decaps (implicit rejection: a wrong ciphertext of the right length yields a
// pseudo-random secret, not an error). Errors only for wrong lengths or a corrupt key.
Result<MlKemSharedSecret> mlkem768Decapsulate(std::span<const unsigned char> decapsulationKey,
                                              std::span<const unsigned char> ciphertext);

}  // namespace quillon::core::crypto
