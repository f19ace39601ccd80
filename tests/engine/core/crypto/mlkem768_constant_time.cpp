// Run under valgrind's memcheck: the secret parts of ML-KEM-768's inputs are marked undefined,
// so any branch or memory index that depends on them is reported as a use of an undefined
// value (and the run fails). Public values (the encapsulation key, the ciphertext, the hash in
// the decapsulation key) stay defined. Exits 0 when both operations ran.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>

#include "core/crypto/mlkem768.h"

using namespace quillon::core::crypto;

int main() {
  const auto pair = mlkem768GenerateKeyPair();

  // Encapsulation: the 32 random bytes m are the secret.
  std::array<unsigned char, 32> m;
  m.fill(0x5c);
  VALGRIND_MAKE_MEM_UNDEFINED(m.data(), m.size());
  auto enc = mlkem768EncapsulateWith(pair.encapsulationKey, m);
  if (!enc) return 2;
  // The ciphertext goes on the wire: public from here on.
  VALGRIND_MAKE_MEM_DEFINED(enc->ciphertext.data(), enc->ciphertext.size());

  // Decapsulation of a good and of a tampered ciphertext: the secret vector and z are secret.
  for (int tampered = 0; tampered < 2; ++tampered) {
    std::vector<unsigned char> dk = pair.decapsulationKey;
    VALGRIND_MAKE_MEM_UNDEFINED(dk.data(), 1152);           // ŝ
    VALGRIND_MAKE_MEM_UNDEFINED(dk.data() + 2400 - 32, 32);  // z
    std::vector<unsigned char> ct = enc->ciphertext;
    if (tampered) ct[100] ^= 1;
    auto k = mlkem768Decapsulate(dk, ct);
    if (!k) return 3;
    // Reading the result is the caller's business; declassify it to compare.
    VALGRIND_MAKE_MEM_DEFINED(k->data(), k->size());
    VALGRIND_MAKE_MEM_DEFINED(enc->sharedSecret.data(), enc->sharedSecret.size());
    if ((*k == enc->sharedSecret) == static_cast<bool>(tampered)) return 4;
  }
  std::puts("ML-KEM-768 ran without secret-dependent branches or indexes");
  return 0;
}
