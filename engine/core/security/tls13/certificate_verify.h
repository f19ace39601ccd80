#pragma once
// The server's CertificateVerify (RFC 8446 §4.4.3): its signature over the transcript, made
// with the leaf certificate's key, in a scheme the client accepts.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace quillon::core::tls13 {

// Whether `scheme` may sign a CertificateVerify: those offered, and Ed25519 even unoffered
// (REALITY's certificate is Ed25519 while browser hellos do not list it). PKCS #1 v1.5 never.
bool acceptedCertificateVerifyScheme(std::uint16_t scheme, const std::vector<std::uint16_t>& offered);

Status verifyCertificateVerify(std::span<const unsigned char> leafDer, std::uint16_t scheme,
                               std::span<const unsigned char> signature, std::span<const unsigned char> transcriptHash);

}  // namespace quillon::core::tls13
