// The default peer verifier: X.509 path validation against the system's roots.
#include "core/security/tls13/certificate_chain.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/security/tls.h"
#include "core/security/tls13/tls13_client.h"

namespace quillon::core {

// Several verify results collapse into one text here: the five that mean no path to a trusted root
// was found become the unknown-authority error, and a wrong host name or IP address becomes the
// name-mismatch error. A caller can thus tell these kinds apart by text alone.
Error x509VerifyFailure(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return Error(kTlsUnknownAuthority);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Error(kTlsHostNameMismatch);
    default:
      // Other results, an expired certificate for one, keep OpenSSL's own wording after the common
      // prefix.
      return Error(std::string(kTlsVerificationFailed) + ": " + X509_verify_cert_error_string(verifyResult));
  }
}

}  // namespace quillon::core

namespace quillon::core::tls13 {

namespace {

// Loading the roots takes milliseconds; one store serves every handshake. Tests point
// SSL_CERT_FILE at their own CA, so the store is kept per value of the variables.
X509_STORE* trustedRoots() {
  static std::mutex mu;
  // Never destroyed: handshakes on other threads may still use a store while the process exits.
  static auto* stores = new std::map<std::string, X509_STORE*>;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // The newline keeps the two values apart: file "a" with no directory gives "a\n", directory "a"
  // with no file gives "\na". An unset variable and an empty one share a key.
  std::string key = std::string(file ? file : "") + '\n' + (dir ? dir : "");
  // Held through the load as well, so handshakes that start together wait for one store and do not
  // each build their own.
  std::lock_guard hold(mu);
  auto it = stores->find(key);
  if (it != stores->end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // A failed load is not remembered, so the next handshake tries again. A store that is returned
  // stays owned by the map, and callers must not free it.
  if (X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  stores->emplace(key, store);
  return store;
}

// Gives null for bytes that do not parse; otherwise the caller owns the certificate. The decoder
// advances the pointer it is given, hence the local copy.
X509* parse(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace

// The first certificate is the leaf. The others only help to build a path and gain no trust from
// being sent; trust comes from the store.
Status verifyCertificateChain(const std::vector<std::vector<unsigned char>>& certificates, const std::string& name) {
  if (certificates.empty()) return Error(std::string(kTlsVerificationFailed) + ": no certificate");
  X509_STORE* store = trustedRoots();
  if (!store) return Error("tls: cannot load the trusted roots");
  X509* leaf = parse(certificates[0]);
  STACK_OF(X509)* chain = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Status result = okStatus();
  // The three objects are created before any is checked, so every later failure runs through the
  // one cleanup at the end, whose free functions accept null.
  if (!leaf || !chain || !ctx) result = Error(std::string(kTlsVerificationFailed) + ": cannot parse the certificate");
  for (std::size_t i = 1; result && i < certificates.size(); ++i) {
    X509* c = parse(certificates[i]);
    if (!c || sk_X509_push(chain, c) == 0) {
      // A certificate that was not pushed does not belong to the stack, so it is freed here.
      X509_free(c);
      result = Error(std::string(kTlsVerificationFailed) + ": cannot parse the certificate chain");
    }
  }
  if (result) {
    if (X509_STORE_CTX_init(ctx, store, leaf, chain) != 1) {
      result = Error(std::string(kTlsVerificationFailed) + ": cannot set up verification");
    } else {
      X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
      // Refuses a pattern such as "w*.example.com", while "*.example.com" still matches.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      boost::system::error_code ec;
      boost::asio::ip::make_address(name, ec);
      int set = !ec ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
      // OpenSSL takes an empty host as a request to skip the name check, so an empty name has to
      // fail before verification runs.
      if (name.empty() || set != 1)
        result = Error(kTlsHostNameMismatch);
      else if (X509_verify_cert(ctx) != 1)
        result = x509VerifyFailure(X509_STORE_CTX_get_error(ctx));
    }
  }
  // The context only borrows the leaf and the chain, so it goes first. The leaf was never pushed
  // onto the stack and needs its own free.
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(chain, X509_free);
  X509_free(leaf);
  return result;
}

}  // namespace quillon::core::tls13
