#pragma once
// Sealing and opening the records of one direction, with the key change when the nonce counter
// goes round: after the record sealed under the wrapped nonce, the key is derived anew with that
// whole record as the context.

#include <span>
#include <vector>

#include "core/outbound/encryption/counting_aead.h"
#include "core/outbound/encryption/handshake.h"
#include "core/outbound/encryption/record.h"

namespace quillon::core::encryption {

class RecordSealer {
 public:
  RecordSealer(CountingAead aead, const UnitedKey& key, crypto::AeadAlg alg)
      : aead_(std::move(aead)), key_(key), alg_(alg) {}
  // Appends records of at most 8192 plaintext bytes each to `out`.
  Status seal(std::span<const unsigned char> plaintext, std::vector<unsigned char>& out);

 private:
  CountingAead aead_;
  UnitedKey key_;
  crypto::AeadAlg alg_;
};

class RecordOpener {
 public:
  RecordOpener(CountingAead aead, const UnitedKey& key, crypto::AeadAlg alg)
      : aead_(std::move(aead)), key_(key), alg_(alg) {}

  enum class Verdict { needMore, opened, badHeader, badRecord };
  struct Step {
    Verdict verdict = Verdict::needMore;
    std::size_t consumed = 0;  // opened: the record's size
    std::size_t wanted = 0;    // needMore: bytes needed in all, from the start of data
  };
  // Looks at the record at the start of `data`; a whole one is opened into `plaintext`.
  Step open(std::span<const unsigned char> data, std::vector<unsigned char>& plaintext);

  // The sealed blocks of the handshake that share this direction's counter.
  CountingAead& aead() { return aead_; }

 private:
  CountingAead aead_;
  UnitedKey key_;
  crypto::AeadAlg alg_;
};

}  // namespace quillon::core::encryption
