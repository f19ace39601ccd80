#include "core/security/tls13/key_share.h"

#include "core/crypto/nist_ecdh.h"
#include "core/crypto/x25519.h"
#include "core/security/tls13/tls13_constants.h"
#ifdef QUILLON_HAVE_MLKEM768
#include "core/crypto/mlkem768.h"
#endif

namespace quillon::core::tls13 {

bool groupSupported(std::uint16_t group) {
  switch (group) {
    case kGroupX25519:
    case kGroupSecp256r1:
    case kGroupSecp384r1:
      return true;
    case kGroupX25519MlKem768:
#ifdef QUILLON_HAVE_MLKEM768
      return true;
#else
      return false;
#endif
    default:
      return false;
  }
}

Result<OfferedShare> makeKeyShare(std::uint16_t group) {
  OfferedShare out;
  out.secret.group = group;
  switch (group) {
    case kGroupX25519: {
      auto pair = crypto::x25519Generate();
      out.secret.x25519Private = pair.privateKey;
      out.publicShare.assign(pair.publicKey.begin(), pair.publicKey.end());
      return out;
    }
    case kGroupSecp256r1:
    case kGroupSecp384r1: {
      auto pair = crypto::nistGenerate(group == kGroupSecp256r1 ? crypto::NistCurve::p256 : crypto::NistCurve::p384);
      (group == kGroupSecp256r1 ? out.secret.p256Private : out.secret.p384Private) = std::move(pair.privateKey);
      out.publicShare = std::move(pair.publicKey);
      return out;
    }
#ifdef QUILLON_HAVE_MLKEM768
    case kGroupX25519MlKem768: {
      auto kem = crypto::mlkem768GenerateKeyPair();
      auto pair = crypto::x25519Generate();
      out.secret.x25519Private = pair.privateKey;
      out.secret.mlkemDecapsulationKey = std::move(kem.decapsulationKey);
      out.publicShare = std::move(kem.encapsulationKey);
      out.publicShare.insert(out.publicShare.end(), pair.publicKey.begin(), pair.publicKey.end());
      return out;
    }
#endif
    default:
      return Error("tls: no key share for group " + std::to_string(group));
  }
}

Result<std::vector<unsigned char>> agreeKeyShare(const KeyShareSecret& secret,
                                                 std::span<const unsigned char> serverShare) {
  switch (secret.group) {
    case kGroupX25519: {
      auto shared = crypto::x25519Shared(secret.x25519Private, serverShare);
      if (!shared) return Error("tls: bad key share from the server");
      return std::vector<unsigned char>(shared->begin(), shared->end());
    }
    case kGroupSecp256r1:
    case kGroupSecp384r1: {
      const bool p256 = secret.group == kGroupSecp256r1;
      auto shared = crypto::nistShared(p256 ? crypto::NistCurve::p256 : crypto::NistCurve::p384,
                                       p256 ? secret.p256Private : secret.p384Private, serverShare);
      if (!shared) return Error("tls: bad key share from the server");
      return shared;
    }
#ifdef QUILLON_HAVE_MLKEM768
    case kGroupX25519MlKem768: {
      if (serverShare.size() != crypto::kMlKem768CiphertextSize + crypto::kX25519KeySize)
        return Error("tls: bad key share from the server");
      auto kem =
          crypto::mlkem768Decapsulate(secret.mlkemDecapsulationKey, serverShare.first(crypto::kMlKem768CiphertextSize));
      auto ecdh = crypto::x25519Shared(secret.x25519Private, serverShare.subspan(crypto::kMlKem768CiphertextSize));
      if (!kem || !ecdh) return Error("tls: bad key share from the server");
      std::vector<unsigned char> out(kem->begin(), kem->end());
      out.insert(out.end(), ecdh->begin(), ecdh->end());
      return out;
    }
#endif
    default:
      return Error("tls: no key share for the server's group");
  }
}

}  // namespace quillon::core::tls13
