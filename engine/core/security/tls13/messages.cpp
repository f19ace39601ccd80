#include "core/security/tls13/messages.h"

#include <algorithm>
#include <cstring>

#include "core/security/tls13/tls13_constants.h"
#include "core/security/tls13/wire_reader.h"

namespace quillon::core::tls13 {

namespace {

// SHA-256("HelloRetryRequest"): the random of a HelloRetryRequest.
constexpr unsigned char kHelloRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                 0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

Error malformed(const char* what) { return Error(std::string("tls: malformed ") + what); }

}  // namespace

Result<std::vector<Extension>> parseExtensions(std::span<const unsigned char> block) {
  std::vector<Extension> out;
  WireReader r(block);
  while (r.ok() && !r.empty()) {
    Extension e;
    e.type = r.u16();
    e.body = r.vec16();
    if (!r.ok()) break;
    for (const auto& seen : out)
      if (seen.type == e.type) return Error("tls: duplicate extension");
    out.push_back(e);
  }
  if (!r.done()) return malformed("extensions");
  return out;
}

const Extension* findExtension(const std::vector<Extension>& extensions, std::uint16_t type) {
  for (const auto& e : extensions)
    if (e.type == type) return &e;
  return nullptr;
}

Result<ClientHelloView> parseClientHello(std::span<const unsigned char> message) {
  WireReader outer(message);
  if (outer.u8() != kClientHello) return malformed("ClientHello");
  WireReader r(outer.vec24());
  if (!outer.done()) return malformed("ClientHello");
  ClientHelloView v;
  v.legacyVersion = r.u16();
  v.random = r.bytes(32);
  v.sessionId = r.vec8();
  v.cipherSuites = r.vec16();
  v.compressionMethods = r.vec8();
  auto block = r.vec16();
  if (!r.done() || v.sessionId.size() > 32 || v.cipherSuites.size() % 2 != 0) return malformed("ClientHello");
  auto ext = parseExtensions(block);
  if (!ext) return ext.error();
  v.extensions = std::move(*ext);
  return v;
}

bool hasDowngradeSentinel(const std::array<unsigned char, 32>& serverRandom) {
  static const unsigned char tail[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
  return std::memcmp(serverRandom.data() + 24, tail, 7) == 0 && (serverRandom[31] == 0 || serverRandom[31] == 1);
}

Result<ServerHello> parseServerHello(std::span<const unsigned char> body) {
  WireReader r(body);
  ServerHello sh;
  sh.legacyVersion = r.u16();
  auto random = r.bytes(32);
  auto session = r.vec8();
  sh.cipherSuite = r.u16();
  std::uint8_t compression = r.u8();
  // A TLS 1.2 ServerHello may end without extensions.
  std::span<const unsigned char> block;
  if (r.ok() && !r.empty()) block = r.vec16();
  if (!r.done() || session.size() > 32) return malformed("ServerHello");
  if (compression != 0) return Error("tls: server chose a compression method");
  std::copy(random.begin(), random.end(), sh.random.begin());
  sh.sessionId.assign(session.begin(), session.end());
  sh.helloRetryRequest = std::memcmp(sh.random.data(), kHelloRetryRandom, 32) == 0;
  auto ext = parseExtensions(block);
  if (!ext) return ext.error();
  for (const auto& e : *ext) {
    WireReader x(e.body);
    switch (e.type) {
      case kExtSupportedVersions:
        sh.selectedVersion = x.u16();
        break;
      case kExtKeyShare:
        sh.keyShareGroup = x.u16();
        if (!sh.helloRetryRequest) {
          auto share = x.vec16();
          sh.keyShare.assign(share.begin(), share.end());
          if (sh.keyShare.empty()) x.fail();
        }
        break;
      case kExtCookie: {
        auto cookie = x.vec16();
        sh.cookie.assign(cookie.begin(), cookie.end());
        if (sh.cookie.empty()) x.fail();
        break;
      }
      case kExtPreSharedKey:
        sh.preSharedKey = true;
        x.bytes(x.left());
        break;
      default:
        // Not allowed in a TLS 1.3 ServerHello; a TLS 1.2 one has them, and the handshake
        // refuses it for its version first.
        sh.otherExtensions = true;
        x.bytes(x.left());
        break;
    }
    if (!x.done()) return malformed("ServerHello extension");
  }
  return sh;
}

Result<EncryptedExtensions> parseEncryptedExtensions(std::span<const unsigned char> body) {
  WireReader r(body);
  auto block = r.vec16();
  if (!r.done()) return malformed("EncryptedExtensions");
  auto ext = parseExtensions(block);
  if (!ext) return ext.error();
  EncryptedExtensions ee;
  for (const auto& e : *ext) {
    switch (e.type) {
      case kExtKeyShare:
      case kExtSupportedVersions:
      case kExtPreSharedKey:
      case kExtCookie:
      case kExtSignatureAlgorithms:
      case kExtPskKeyExchangeModes:
        return Error("tls: forbidden extension in EncryptedExtensions");
      case kExtAlpn: {
        WireReader x(e.body);
        WireReader list(x.vec16());
        auto name = list.vec8();
        if (!x.done() || !list.done() || name.empty()) return malformed("ALPN extension");
        ee.alpn = std::string(name.begin(), name.end());
        break;
      }
      default:
        break;
    }
  }
  return ee;
}

Result<std::vector<std::vector<unsigned char>>> parseCertificate(std::span<const unsigned char> body) {
  WireReader r(body);
  auto context = r.vec8();
  WireReader list(r.vec24());
  if (!r.done()) return malformed("Certificate");
  if (!context.empty()) return Error("tls: unexpected certificate request context");
  std::vector<std::vector<unsigned char>> out;
  while (list.ok() && !list.empty()) {
    auto der = list.vec24();
    list.vec16();  // per-certificate extensions (OCSP, SCT): not used
    if (!list.ok()) break;
    if (der.empty()) return malformed("Certificate");
    out.emplace_back(der.begin(), der.end());
  }
  if (!list.done()) return malformed("Certificate");
  if (out.empty()) return Error("tls: server sent no certificate");
  return out;
}

Result<CertificateVerify> parseCertificateVerify(std::span<const unsigned char> body) {
  WireReader r(body);
  CertificateVerify cv;
  cv.scheme = r.u16();
  cv.signature = r.vec16();
  if (!r.done() || cv.signature.empty()) return malformed("CertificateVerify");
  return cv;
}

Result<std::vector<unsigned char>> parseCertificateRequest(std::span<const unsigned char> body) {
  WireReader r(body);
  auto context = r.vec8();
  auto block = r.vec16();
  if (!r.done()) return malformed("CertificateRequest");
  auto ext = parseExtensions(block);
  if (!ext) return ext.error();
  if (!findExtension(*ext, kExtSignatureAlgorithms))
    return Error("tls: CertificateRequest without signature_algorithms");
  return std::vector<unsigned char>(context.begin(), context.end());
}

Result<bool> parseKeyUpdate(std::span<const unsigned char> body) {
  if (body.size() != 1 || body[0] > 1) return malformed("KeyUpdate");
  return body[0] == 1;
}

}  // namespace quillon::core::tls13
