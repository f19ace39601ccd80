/*
 * Plays the server's side of a TLS 1.3 handshake over a pipe, with the faults and extras its
 * script asks for. handshake() reads the ClientHello, may demand a retry, sends its whole flight
 * and, if told to, checks the client's Finished. It does so through the core's own record stream
 * and key schedule. Beside these it keeps a second sealer with its own IV and sequence number,
 * from which seal() makes single records for the tests to send, damaged or not. That sealer is set
 * up only once the flight is out, so seal() and the key rotations must come after handshake().
 */
#include "scripted_server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "core/crypto/digest.h"
#include "core/crypto/x25519.h"
#include "core/security/tls13/client_hello.h"
#include "core/security/tls13/key_schedule.h"
#include "core/security/tls13/messages.h"
#include "core/security/tls13/tls13_constants.h"
#include "core/security/tls13/wire_reader.h"

namespace quillon::core::tls13::test {

namespace {

using Bytes = std::vector<unsigned char>;

// Holds the DER certificate and the private key that signs for it. There is no destructor: whoever
// calls makeIdentity() must free the key, as handshake() does after signing.
struct Identity {
  Bytes certificate;
  EVP_PKEY* key = nullptr;
};

Identity makeIdentity() {
  Identity id;
  id.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from a minute ago, so that a small difference between clocks does not matter, and for an
  // hour from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("scripted"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, id.key);
  // The digest is null because Ed25519 hashes the message itself and accepts no separate one.
  X509_sign(x, id.key, nullptr);
  // The first call only measures the encoding. The second one writes it and moves its pointer past
  // the end, hence the separate variable `p`.
  int n = i2d_X509(x, nullptr);
  id.certificate.resize(static_cast<std::size_t>(n));
  unsigned char* p = id.certificate.data();
  i2d_X509(x, &p);
  X509_free(x);
  return id;
}

Bytes handshakeMessage(std::uint8_t type, const Bytes& body) {
  Bytes out;
  WireWriter w(out);
  w.u8(type);
  w.u24(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
  return out;
}

// TLS 1.3, TLS_AES_128_GCM_SHA256, and `extensions` after supported_versions.
Bytes serverHelloBody(std::span<const unsigned char> random, std::span<const unsigned char> sessionId,
                      std::span<const unsigned char> extensions) {
  // open(n) and close() enclose a part that is preceded by its length in n bytes. The same body
  // serves the real ServerHello and the HelloRetryRequest, which differ in their random and in the
  // extensions passed in.
  Bytes body;
  WireWriter w(body);
  // The old version field stays at TLS 1.2 in TLS 1.3; the version really chosen stands in
  // supported_versions below.
  w.u16(kTls12);
  w.bytes(random);
  auto sid = w.open(1);
  w.bytes(sessionId);
  w.close(sid);
  w.u16(kAes128GcmSha256);
  w.u8(0);
  auto exts = w.open(2);
  w.u16(kExtSupportedVersions);
  w.u16(2);
  w.u16(kTls13);
  w.bytes(extensions);
  w.close(exts);
  return body;
}

}  // namespace

ScriptedServer::ScriptedServer(ServerScript script) : script_(std::move(script)) {}
ScriptedServer::~ScriptedServer() = default;

asio::awaitable<bool> ScriptedServer::handshake(std::shared_ptr<PipeEnd> transport) {
  transport_ = transport;
  records_ = std::make_shared<RecordStream>(transport);
  RecordStream& rs = *records_;

  Bytes clientHello = co_await readClientHello();
  if (clientHello.empty()) co_return false;
  Bytes retryPrefix;  // message_hash(first hello) and the HelloRetryRequest, when there was one
  if (!script_.retryCookie.empty()) {
    // A HelloRetryRequest has the type of a ServerHello, and the client knows it by this fixed
    // random alone.
    static const unsigned char hrrRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
    auto first = parseClientHello(clientHello);
    if (!first) co_return false;
    Bytes cookie;
    WireWriter cw(cookie);
    cw.u16(kExtCookie);
    // Two lengths are nested here, the extension's and the cookie's own. A cookie of 3 bytes gives
    // 5 outside and 3 inside, and the echo is checked below for the same 2 extra bytes.
    auto c = cw.open(2);
    auto inner = cw.open(2);
    cw.bytes(script_.retryCookie);
    cw.close(inner);
    cw.close(c);
    Bytes body = serverHelloBody(hrrRandom, first->sessionId, cookie);
    Bytes hrr = handshakeMessage(kServerHello, body);
    // After a retry the transcript does not hold the first hello itself but a message_hash message
    // with its digest: a 4-byte header and 32 bytes of SHA-256.
    auto h = crypto::digest(crypto::HashAlg::sha256, clientHello);
    retryPrefix = {kMessageHash, 0, 0, static_cast<unsigned char>(h.size())};
    retryPrefix.insert(retryPrefix.end(), h.begin(), h.end());
    retryPrefix.insert(retryPrefix.end(), hrr.begin(), hrr.end());
    (void)rs.queueRecords(kContentHandshake, hrr);
    if (auto ec = co_await rs.flush()) co_return false;
    clientHello = co_await readClientHello();
    if (clientHello.empty()) co_return false;
    auto second = parseClientHello(clientHello);
    const Extension* echoed = second ? findExtension(second->extensions, kExtCookie) : nullptr;
    if (!echoed || echoed->body.size() != script_.retryCookie.size() + 2 ||
        !std::equal(script_.retryCookie.begin(), script_.retryCookie.end(), echoed->body.begin() + 2)) {
      why_ = "cookie not echoed";
      co_return false;
    }
  }
  auto view = parseClientHello(clientHello);
  if (!view) {
    why_ = view.error().text();
    co_return false;
  }
  const Extension* shares = findExtension(view->extensions, kExtKeyShare);
  std::span<const unsigned char> clientShare;
  if (shares) {
    WireReader r(shares->body);
    WireReader list(r.vec16());
    while (list.ok() && !list.empty()) {
      auto group = list.u16();
      auto data = list.vec16();
      if (group == kGroupX25519) clientShare = data;
    }
  }
  // One check covers a missing extension, a list without X25519 and a key of the wrong length,
  // since the span stays empty unless a share was found.
  if (clientShare.size() != 32) {
    why_ = "no X25519 share";
    co_return false;
  }
  auto mine = crypto::x25519Generate();
  auto shared = crypto::x25519Shared(mine.privateKey, clientShare);
  if (!shared) co_return false;

  Bytes share;
  WireWriter kw(share);
  kw.u16(kExtKeyShare);
  // Two bytes of group, two of length and 32 of key make 36.
  kw.u16(4 + 32);
  kw.u16(kGroupX25519);
  kw.u16(32);
  kw.bytes(mine.publicKey);
  const Bytes random(32, 0x42);
  Bytes shBody = serverHelloBody(random, view->sessionId, share);
  Bytes serverHello = handshakeMessage(kServerHello, shBody);

  const CipherSuite& suite = *cipherSuite(kAes128GcmSha256);
  // Messages are hashed in the order they were sent. Without a retry the prefix is empty and adds
  // nothing. The handshake keys depend on the hash exactly up to the ServerHello, so they are
  // derived before anything else is added.
  crypto::IncrementalHash transcript(suite.hash);
  transcript.update(retryPrefix);
  transcript.update(clientHello);
  transcript.update(serverHello);
  KeySchedule keys(suite);
  (void)keys.deriveHandshake(*shared, transcript.current());

  (void)rs.queueRecords(kContentHandshake, serverHello);
  // Queued before the write keys are set, like the ServerHello, so both go out unencrypted. What
  // is queued later is sealed.
  const unsigned char ccs = 1;
  (void)rs.queueRecords(kContentChangeCipherSpec, std::span(&ccs, 1));
  (void)rs.setWriteKeys(suite, keys.serverHandshake());
  (void)rs.setReadKeys(suite, keys.clientHandshake());

  Bytes eeBody;
  WireWriter ew(eeBody);
  auto eeExts = ew.open(2);
  if (script_.alpn) {
    // For "h2" the name's length is 2, the list's 3 and the extension's 5.
    ew.u16(kExtAlpn);
    auto e = ew.open(2);
    auto list = ew.open(2);
    ew.u8(static_cast<std::uint8_t>(script_.alpn->size()));
    ew.bytes(std::span(reinterpret_cast<const unsigned char*>(script_.alpn->data()), script_.alpn->size()));
    ew.close(list);
    ew.close(e);
  }
  ew.close(eeExts);
  Bytes ee = handshakeMessage(kEncryptedExtensions, eeBody);
  transcript.update(ee);

  Identity id = makeIdentity();
  Bytes certBody;
  WireWriter cw(certBody);
  cw.u8(0);
  auto list = cw.open(3);
  auto entry = cw.open(3);
  cw.bytes(id.certificate);
  cw.close(entry);
  cw.u16(0);
  cw.close(list);
  Bytes certificate = handshakeMessage(kCertificate, certBody);
  transcript.update(certificate);

  // The signed content is 64 spaces, this text with its closing zero byte, and the transcript hash
  // up to the Certificate: 64 + 34 + 32 = 130 bytes. sizeof counts the zero, which the format
  // requires as a separator.
  static const char context[] = "TLS 1.3, server CertificateVerify";
  auto hash = transcript.current();
  Bytes content;
  content.reserve(64 + sizeof context + hash.size());
  content.assign(64, 0x20);
  content.insert(content.end(), context, context + sizeof context);
  content.insert(content.end(), hash.begin(), hash.end());
  Bytes signature(64);
  std::size_t sigLen = signature.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, id.key);
  EVP_DigestSign(md, signature.data(), &sigLen, content.data(), content.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(id.key);
  Bytes cvBody;
  WireWriter vw(cvBody);
  // Damaged after signing but before the message is hashed, so both sides still agree on the
  // transcript and only the signature check can fail. The scheme written next is likewise just a
  // label: the signature is Ed25519 whatever it says.
  if (script_.corruptSignature) signature[10] ^= 1;
  vw.u16(script_.certificateVerifyScheme);
  auto s = vw.open(2);
  vw.bytes(signature);
  vw.close(s);
  Bytes cv = handshakeMessage(kCertificateVerify, cvBody);
  transcript.update(cv);

  auto mac = finishedMac(suite, keys.serverHandshake(), transcript.current());
  // The MAC covers everything up to CertificateVerify. It is flipped before the message is built,
  // so the hash that follows contains what was really sent.
  if (script_.corruptFinished) (*mac)[0] ^= 1;
  Bytes finished = handshakeMessage(kFinished, *mac);
  transcript.update(finished);
  (void)keys.deriveApplication(transcript.current());

  // The whole encrypted flight in one record, as servers commonly send it.
  Bytes flight = ee;
  flight.insert(flight.end(), certificate.begin(), certificate.end());
  flight.insert(flight.end(), cv.begin(), cv.end());
  flight.insert(flight.end(), finished.begin(), finished.end());
  (void)rs.queueRecords(kContentHandshake, flight);
  // These records already use the application keys, but they leave in the same flush as the
  // Finished, before the client has answered.
  if (!script_.withFinished.empty()) {
    (void)rs.setWriteKeys(suite, keys.serverApplication());
    for (const auto& [type, content] : script_.withFinished) (void)rs.queueRecords(type, content);
  }
  if (auto ec = co_await rs.flush()) {
    why_ = "cannot send: " + ec.message();
    co_return false;
  }
  clientSecret_ = keys.clientApplication();
  serverSecret_ = keys.serverApplication();
  rotateWriteKeysTo(serverSecret_);
  // The record stream has used up sequence numbers under this same key, so the separate sealer
  // must skip them. An empty record counts as one, and 20000 bytes count as (20000 + 16383) /
  // 16384 = 2.
  for (const auto& sent : script_.withFinished)
    sequence_ += std::max<std::size_t>(1, (sent.second.size() + kMaxPlaintext - 1) / kMaxPlaintext);
  if (!script_.requireClientFinished) co_return true;

  // The client's change_cipher_spec, then its Finished under its handshake key.
  for (;;) {
    auto [ec, record] = co_await rs.readRecord();
    if (ec) {
      why_ = "no client Finished: " + ec.message();
      co_return false;
    }
    if (record.type == kContentChangeCipherSpec) continue;
    // The transcript still ends with the server's Finished, which is just what the client's
    // Finished covers.
    auto expected = finishedMac(suite, keys.clientHandshake(), transcript.current());
    Bytes want = handshakeMessage(kFinished, *expected);
    if (record.type != kContentHandshake ||
        !std::equal(record.content.begin(), record.content.end(), want.begin(), want.end())) {
      why_ = "bad client Finished";
      co_return false;
    }
    break;
  }
  (void)rs.setReadKeys(suite, clientSecret_);
  // The read keys were changed only after the client's Finished, which still came under its
  // handshake key. From here records() decrypts the client's application data.
  co_return true;
}

asio::awaitable<std::vector<unsigned char>> ScriptedServer::readClientHello() {
  RecordStream& rs = *records_;
  std::optional<HandshakeMessage> ch;
  // Asks for a complete message before it reads, and so puts together a hello that is spread over
  // several records. A change_cipher_spec is skipped, as a client may send one ahead of its second
  // hello. An empty result means failure.
  while (!(ch = rs.handshakeBytes().next())) {
    auto [ec, record] = co_await rs.readRecord();
    if (!ec && record.type == kContentChangeCipherSpec) continue;
    if (ec || record.type != kContentHandshake) {
      why_ = "no ClientHello: " + ec.message();
      co_return Bytes{};
    }
    rs.handshakeBytes().append(record.content);
  }
  // Copied with its 4-byte header, because the transcript hash includes it.
  co_return Bytes(ch->whole.begin(), ch->whole.end());
}

void ScriptedServer::rotateWriteKeysTo(const std::vector<unsigned char>& secret) {
  const CipherSuite& suite = *cipherSuite(kAes128GcmSha256);
  auto keys = trafficKeys(suite, secret);
  auto sealer = crypto::AeadSealer::create(suite.aead, keys->key);
  sealer_.emplace(std::move(*sealer));
  iv_ = keys->iv;
  // Sequence numbers start again at zero with each new key, and the client's count does the same.
  sequence_ = 0;
}

void ScriptedServer::rotateWriteKeys() {
  const CipherSuite& suite = *cipherSuite(kAes128GcmSha256);
  // Each secret is derived from the one before and replaces it. Only seal() follows this change;
  // the write keys of records_ stay as they are.
  serverSecret_ = *nextTrafficSecret(suite, serverSecret_);
  rotateWriteKeysTo(serverSecret_);
}

std::vector<unsigned char> ScriptedServer::seal(std::uint8_t type, const std::vector<unsigned char>& content,
                                                std::size_t padding) {
  // The inner plaintext is the content, then its real type, then zeros as padding. "hello" with
  // 300 zeros makes 306 bytes, and with the 16-byte tag the header announces 322.
  Bytes inner = content;
  inner.push_back(type);
  inner.insert(inner.end(), padding, 0);
  Bytes out(5 + inner.size() + crypto::kAeadTagSize);
  out[0] = kContentApplicationData;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<unsigned char>((out.size() - 5) >> 8);
  out[4] = static_cast<unsigned char>(out.size() - 5);
  // The sequence number is XORed into the last 8 of the IV's 12 bytes, lowest byte at index 11.
  // The client computes the same nonce from its own count, so a record that is sealed but never
  // sent makes the following ones undecryptable.
  Bytes nonce = iv_;
  for (int i = 0; i < 8; ++i)
    nonce[11 - static_cast<std::size_t>(i)] ^= static_cast<unsigned char>(sequence_ >> (8 * i));
  ++sequence_;
  (void)sealer_->seal(nonce, std::span(out.data(), 5), inner, std::span(out.data() + 5, out.size() - 5));
  return out;
}

// Call it after the client's KeyUpdate has been read and before the record that follows: the
// update itself is still under the old key.
void ScriptedServer::rotateReadKeys() {
  const CipherSuite& suite = *cipherSuite(kAes128GcmSha256);
  clientSecret_ = *nextTrafficSecret(suite, clientSecret_);
  (void)records_->setReadKeys(suite, clientSecret_);
}

}  // namespace quillon::core::tls13::test
