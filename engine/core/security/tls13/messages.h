#pragma once
// Parsers of the handshake messages a TLS 1.3 client receives (and of its own ClientHello, which
// a HelloRetryRequest makes it rebuild). They check structure only; what the values mean for the
// handshake is the handshake's business.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillon::core::tls13 {

struct Extension {
  std::uint16_t type = 0;
  std::span<const unsigned char> body;
};

// An extension block (the vector after its 2-byte length); duplicates are an error.
Result<std::vector<Extension>> parseExtensions(std::span<const unsigned char> block);
const Extension* findExtension(const std::vector<Extension>& extensions, std::uint16_t type);

struct ClientHelloView {
  std::uint16_t legacyVersion = 0;
  std::span<const unsigned char> random;
  std::span<const unsigned char> sessionId;
  std::span<const unsigned char> cipherSuites;
  std::span<const unsigned char> compressionMethods;
  std::vector<Extension> extensions;
};

// `message` is the whole handshake message, header included.
Result<ClientHelloView> parseClientHello(std::span<const unsigned char> message);

struct ServerHello {
  std::uint16_t legacyVersion = 0;
  std::array<unsigned char, 32> random{};
  std::vector<unsigned char> sessionId;
  std::uint16_t cipherSuite = 0;
  bool helloRetryRequest = false;
  std::optional<std::uint16_t> selectedVersion;  // supported_versions
  std::optional<std::uint16_t> keyShareGroup;    // the server's share, or the group an HRR asks for
  std::vector<unsigned char> keyShare;           // empty in an HRR
  std::vector<unsigned char> cookie;             // HRR only
  bool preSharedKey = false;
  bool otherExtensions = false;  // any not listed above
};

Result<ServerHello> parseServerHello(std::span<const unsigned char> body);

// A TLS 1.2-or-older server under a TLS 1.3-capable client says so in its random (RFC 8446 §4.1.3).
bool hasDowngradeSentinel(const std::array<unsigned char, 32>& serverRandom);

struct EncryptedExtensions {
  std::optional<std::string> alpn;
};

Result<EncryptedExtensions> parseEncryptedExtensions(std::span<const unsigned char> body);

// DER certificates, leaf first; an empty list is an error (a server must authenticate).
Result<std::vector<std::vector<unsigned char>>> parseCertificate(std::span<const unsigned char> body);

struct CertificateVerify {
  std::uint16_t scheme = 0;
  std::span<const unsigned char> signature;
};

Result<CertificateVerify> parseCertificateVerify(std::span<const unsigned char> body);

// The request context of a CertificateRequest (echoed in the client's empty Certificate).
Result<std::vector<unsigned char>> parseCertificateRequest(std::span<const unsigned char> body);

// Whether a KeyUpdate asks for one in return.
Result<bool> parseKeyUpdate(std::span<const unsigned char> body);

}  // namespace quillon::core::tls13
