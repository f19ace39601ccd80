/*
 * Names the numbers that TLS puts on the wire, with no logic or state of its own. Each type
 * matches the width of the field it fills: one byte for content types, handshake types and alerts,
 * two for extensions, versions, suites, groups and signature schemes. The record sizes are
 * std::size_t because they are lengths, not codes. The protocol fixes the values, so a changed one
 * still compiles but no longer means the same to a peer.
 */
#pragma once
// Code points of TLS 1.3 (RFC 8446 and the registries it refers to) that the client uses.

#include <cstdint>

namespace quillon::core::tls13 {

// Record content types.
inline constexpr std::uint8_t kContentChangeCipherSpec = 20;
inline constexpr std::uint8_t kContentAlert = 21;
inline constexpr std::uint8_t kContentHandshake = 22;
// Encrypted TLS 1.3 records all carry this outer type, handshake messages and alerts included; the
// real type is the last non-zero byte of the decrypted content.
inline constexpr std::uint8_t kContentApplicationData = 23;

// Handshake message types.
inline constexpr std::uint8_t kClientHello = 1;
// A HelloRetryRequest arrives under this type too and is told apart by its fixed random value.
inline constexpr std::uint8_t kServerHello = 2;
inline constexpr std::uint8_t kNewSessionTicket = 4;
inline constexpr std::uint8_t kEndOfEarlyData = 5;
inline constexpr std::uint8_t kEncryptedExtensions = 8;
inline constexpr std::uint8_t kCertificate = 11;
inline constexpr std::uint8_t kCertificateRequest = 13;
inline constexpr std::uint8_t kCertificateVerify = 15;
inline constexpr std::uint8_t kFinished = 20;
inline constexpr std::uint8_t kKeyUpdate = 24;
// Never sent: it heads the synthetic message that replaces the first ClientHello in the transcript
// hash after a HelloRetryRequest.
inline constexpr std::uint8_t kMessageHash = 254;

// Extensions.
inline constexpr std::uint16_t kExtServerName = 0;
inline constexpr std::uint16_t kExtStatusRequest = 5;
inline constexpr std::uint16_t kExtSupportedGroups = 10;
inline constexpr std::uint16_t kExtEcPointFormats = 11;
inline constexpr std::uint16_t kExtSignatureAlgorithms = 13;
inline constexpr std::uint16_t kExtAlpn = 16;
inline constexpr std::uint16_t kExtSct = 18;
inline constexpr std::uint16_t kExtPadding = 21;
inline constexpr std::uint16_t kExtExtendedMasterSecret = 23;
inline constexpr std::uint16_t kExtCompressCertificate = 27;
inline constexpr std::uint16_t kExtRecordSizeLimit = 28;
inline constexpr std::uint16_t kExtSessionTicket = 35;
// Has to be the last extension of a ClientHello, because its binders cover everything before them.
inline constexpr std::uint16_t kExtPreSharedKey = 41;
inline constexpr std::uint16_t kExtEarlyData = 42;
inline constexpr std::uint16_t kExtSupportedVersions = 43;
inline constexpr std::uint16_t kExtCookie = 44;
inline constexpr std::uint16_t kExtPskKeyExchangeModes = 45;
inline constexpr std::uint16_t kExtKeyShare = 51;
inline constexpr std::uint16_t kExtApplicationSettings = 17613;     // ALPS, the code point of current Chrome
inline constexpr std::uint16_t kExtApplicationSettingsOld = 17513;  // ALPS as Chrome sent it before 2025
inline constexpr std::uint16_t kExtEncryptedClientHello = 0xfe0d;
inline constexpr std::uint16_t kExtRenegotiationInfo = 0xff01;

// Versions.
inline constexpr std::uint16_t kTls12 = 0x0303;
// Negotiated through supported_versions; the legacy version field of the hello stays at 0x0303.
inline constexpr std::uint16_t kTls13 = 0x0304;

// Cipher suites of TLS 1.3.
inline constexpr std::uint16_t kAes128GcmSha256 = 0x1301;
// The one suite here on SHA-384, so its secrets and Finished value take 48 bytes instead of 32.
inline constexpr std::uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kChacha20Poly1305Sha256 = 0x1303;

inline constexpr std::uint16_t kGroupSecp384r1 = 0x0018;

// Signature schemes.
inline constexpr std::uint16_t kRsaPkcs1Sha256 = 0x0401;
inline constexpr std::uint16_t kRsaPkcs1Sha384 = 0x0501;
inline constexpr std::uint16_t kRsaPkcs1Sha512 = 0x0601;
inline constexpr std::uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr std::uint16_t kEcdsaSecp384r1Sha384 = 0x0503;
inline constexpr std::uint16_t kEcdsaSecp521r1Sha512 = 0x0603;
inline constexpr std::uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr std::uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr std::uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr std::uint16_t kEd25519 = 0x0807;

// Alerts.
inline constexpr std::uint8_t kAlertCloseNotify = 0;
inline constexpr std::uint8_t kAlertUnexpectedMessage = 10;
inline constexpr std::uint8_t kAlertBadRecordMac = 20;
inline constexpr std::uint8_t kAlertRecordOverflow = 22;
inline constexpr std::uint8_t kAlertHandshakeFailure = 40;
inline constexpr std::uint8_t kAlertBadCertificate = 42;
inline constexpr std::uint8_t kAlertIllegalParameter = 47;
inline constexpr std::uint8_t kAlertDecodeError = 50;
inline constexpr std::uint8_t kAlertDecryptError = 51;
inline constexpr std::uint8_t kAlertProtocolVersion = 70;
inline constexpr std::uint8_t kAlertInternalError = 80;
inline constexpr std::uint8_t kAlertUserCanceled = 90;
inline constexpr std::uint8_t kAlertMissingExtension = 109;
inline constexpr std::uint8_t kAlertUnsupportedExtension = 110;
inline constexpr std::uint8_t kAlertUnknownCa = 48;
inline constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

// Record sizes.
inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxPlaintext = 1 << 14;
// 16640 bytes: the extra 256 leave room for the inner type byte, padding and the AEAD tag. The
// 5-byte header is not counted, so a whole record takes up to 16645.
inline constexpr std::size_t kMaxCiphertext = (1 << 14) + 256;

}  // namespace quillon::core::tls13
