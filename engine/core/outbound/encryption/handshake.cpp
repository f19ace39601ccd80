/*
 * Builds and reads the handshake messages without doing any I/O. buildRelays makes a random IV and
 * one key share for each configured server key; the secret of the last one, nfsKey, seals what
 * follows. On the 1-RTT path startOneRtt adds fresh public keys and padding, and finishOneRtt
 * needs the same OneRttHello again, as it holds the private keys and the AEAD that opens the
 * answer. On the 0-RTT path startZeroRtt sends a ticket and reuses the pfsKey that belongs to it.
 * Both end in a Session whose unitedKey is pfsKey followed by nfsKey.
 */
#include "core/outbound/encryption/handshake.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/outbound/encryption/ctr_stream.h"

namespace quillon::core::encryption {
namespace {

std::array<unsigned char, 64> keystream64(std::span<const unsigned char> material, const Iv& iv) {
  std::array<unsigned char, 64> ks{};
  auto ctr = CtrStream::create(material, iv);
  // XOR into zeros leaves the keystream itself. buildRelays masks the next key's hash with its
  // first 32 bytes and the start of the next share with its last 32.
  if (ctr) ctr->xorInPlace(ks);
  return ks;
}

// Grows out by the plaintext plus a tag and seals into the new end. After a failure later calls
// seal nothing, so callers check status once, after the last call. The plaintext must not lie in
// out, which the resize may move.
void appendSealed(CountingAead& aead, std::span<const unsigned char> plaintext, std::vector<unsigned char>& out,
                  Status& status) {
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + kTagSize);
  if (status) status = aead.seal(plaintext, {}, std::span(out).subspan(at));
}

// 1232 is 0x04D0 and gives 04 D0. Anything above 65535 would lose its upper bits, so callers keep
// within that.
std::array<unsigned char, 2> bigEndian16(std::size_t v) {
  return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

}  // namespace

Result<Relays> buildRelays(const EncryptionConfig& config) {
  Relays r;
  if (RAND_bytes(r.iv.data(), static_cast<int>(r.iv.size())) != 1) return Error("vless encryption: no random bytes");
  r.bytes.assign(r.iv.begin(), r.iv.end());
  std::array<unsigned char, 64> previousStream{};
  for (std::size_t j = 0; j < config.keys.size(); ++j) {
    const ServerKey& key = config.keys[j];
    const std::size_t at = r.bytes.size();
    if (key.mlkem) {
      auto enc = crypto::mlkem768Encapsulate(key.bytes);
      if (!enc) return Error::wrap("vless encryption", enc.error());
      r.bytes.insert(r.bytes.end(), enc->ciphertext.begin(), enc->ciphertext.end());
      // Overwritten at each hop, so after the loop it holds the secret shared with the last key.
      r.nfsKey = enc->sharedSecret;
    } else {
      const auto eph = crypto::x25519Generate();
      auto shared = crypto::x25519Shared(eph.privateKey, key.bytes);
      if (!shared) return Error("vless encryption: server X25519 key refused");
      r.bytes.insert(r.bytes.end(), eph.publicKey.begin(), eph.publicKey.end());
      r.nfsKey = *shared;
    }
    auto share = std::span(r.bytes).subspan(at);
    // Hides the share under a keystream made from the server's public key and the IV, for both
    // xorpub and random.
    if (config.appearance != Appearance::native) {
      auto ctr = CtrStream::create(key.bytes, r.iv);
      if (!ctr) return ctr.error();
      ctr->xorInPlace(share);
    }
    // Each relay's opening bytes are masked by the hop before it, which the server has undone
    // by then; that chains the hops.
    if (j > 0)
      for (std::size_t i = 0; i < 32; ++i) share[i] ^= previousStream[32 + i];
    const auto stream = keystream64(r.nfsKey, r.iv);
    // The last hop has no next key to announce. One X25519 key thus gives 16 + 32 = 48 bytes, and
    // two give 16 + 32 + 32 + 32 = 112.
    if (j + 1 < config.keys.size()) {
      const auto& next = config.keys[j + 1].hash;
      for (std::size_t i = 0; i < 32; ++i) r.bytes.push_back(next[i] ^ stream[i]);
    }
    previousStream = stream;
  }
  OPENSSL_cleanse(previousStream.data(), previousStream.size());
  return r;
}

Result<OneRttHello> startOneRtt(const EncryptionConfig& config, crypto::AeadAlg alg, std::size_t paddingTotal) {
  // The lower bound, 34, is the 2-byte length and two tags; it keeps the subtractions below from
  // wrapping. The upper bound keeps the length that is sent, paddingTotal - 18, within 16 bits.
  if (paddingTotal < 2 * kTagSize + 2 || paddingTotal > 18 + 65535) return Error("vless encryption: bad padding length");
  auto relays = buildRelays(config);
  if (!relays) return relays.error();
  OneRttHello h;
  h.relays = std::move(*relays);
  auto aead = CountingAead::create(alg, h.relays.iv, h.relays.nfsKey);
  if (!aead) return aead.error();
  h.nfsAead.emplace(std::move(*aead));
  h.mlkem = crypto::mlkem768GenerateKeyPair();
  h.x25519 = crypto::x25519Generate();
  // ML-KEM key first, X25519 key in the last 32 bytes. The array is kept in the hello because
  // finishOneRtt derives the sending key from it.
  std::memcpy(h.pfsPublic.data(), h.mlkem.encapsulationKey.data(), crypto::kMlKem768EncapsulationKeySize);
  std::memcpy(h.pfsPublic.data() + crypto::kMlKem768EncapsulationKeySize, h.x25519.publicKey.data(), 32);

  Status status;
  h.hello = h.relays.bytes;
  appendSealed(*h.nfsAead, bigEndian16(kPfsPublicSize + kTagSize), h.hello, status);
  appendSealed(*h.nfsAead, h.pfsPublic, h.hello, status);
  // With paddingTotal = 100 the length sent is 82 and 66 zeros are sealed: 18 + 66 + 16 = 100.
  appendSealed(*h.nfsAead, bigEndian16(paddingTotal - 2 - kTagSize), h.padding, status);
  const std::vector<unsigned char> zeros(paddingTotal - (2 + kTagSize) - kTagSize, 0);
  appendSealed(*h.nfsAead, zeros, h.padding, status);
  if (!status) return status.error();
  return h;
}

Result<OneRttSession> finishOneRtt(OneRttHello& hello, crypto::AeadAlg alg,
                                   std::span<const unsigned char, kServerHelloSize> serverHello) {
  std::array<unsigned char, kServerPfsSize> serverPfs;
  // The first proof that the server holds the long-term keys: only then does it know nfsKey, with
  // which this part is sealed.
  if (!hello.nfsAead->openWithMaxNonce(serverHello.first(kServerPfsSize + kTagSize), serverPfs))
    return Error("vless encryption: the server's answer does not open with our key (wrong server key?)");

  OneRttSession s;
  auto kem = crypto::mlkem768Decapsulate(hello.mlkem.decapsulationKey,
                                         std::span(serverPfs).first(crypto::kMlKem768CiphertextSize));
  if (!kem) return Error::wrap("vless encryption", kem.error());
  auto dh = crypto::x25519Shared(hello.x25519.privateKey, std::span(serverPfs).subspan(crypto::kMlKem768CiphertextSize));
  if (!dh) return Error("vless encryption: the server's X25519 share is refused");
  // The order is part of the key: ML-KEM secret, X25519 secret, then nfsKey, 96 bytes in all.
  std::memcpy(s.pfsKey.data(), kem->data(), 32);
  std::memcpy(s.pfsKey.data() + 32, dh->data(), 32);
  std::memcpy(s.session.unitedKey.data(), s.pfsKey.data(), 64);
  std::memcpy(s.session.unitedKey.data() + 64, hello.relays.nfsKey.data(), 32);
  s.session.c2sXorIv = hello.relays.iv;

  // Each direction is keyed with its sender's public share, so the two get different keys from the
  // same unitedKey.
  auto c2s = CountingAead::create(alg, hello.pfsPublic, s.session.unitedKey);
  auto s2c = CountingAead::create(alg, serverPfs, s.session.unitedKey);
  if (!c2s) return c2s.error();
  if (!s2c) return s2c.error();
  s.session.c2s.emplace(std::move(*c2s));
  s.session.s2c.emplace(std::move(*s2c));

  auto rest = serverHello.subspan(kServerPfsSize + kTagSize);
  // Opened in the order of arrival with the same AEAD: ticket, padding length and, later in the
  // stream, the padding itself.
  if (!s.session.s2c->open(rest.first(kTicketSize + kTagSize), {}, s.ticket))
    return Error("vless encryption: the server's ticket does not open");
  std::array<unsigned char, 2> length;
  if (!s.session.s2c->open(rest.subspan(kTicketSize + kTagSize), {}, length))
    return Error("vless encryption: the server's padding length does not open");
  // Big-endian, so 01 20 means 288 bytes, tag included.
  s.serverPadding = static_cast<std::size_t>(length[0]) << 8 | length[1];
  if (s.serverPadding < kTagSize) return Error("vless encryption: the server's padding is shorter than its tag");
  return s;
}

Result<ZeroRttStart> startZeroRtt(const EncryptionConfig& config, crypto::AeadAlg alg, const PfsKey& pfsKey,
                                  const Ticket& ticket) {
  // The relays are made afresh for each connection, so unitedKey changes through nfsKey even when
  // pfsKey is used again.
  auto relays = buildRelays(config);
  if (!relays) return relays.error();
  auto nfs = CountingAead::create(alg, relays->iv, relays->nfsKey);
  if (!nfs) return nfs.error();
  ZeroRttStart z;
  Status status;
  z.prefix = relays->bytes;
  appendSealed(*nfs, bigEndian16(kTicketSize + kTagSize), z.prefix, status);
  const std::size_t ticketAt = z.prefix.size();
  appendSealed(*nfs, ticket, z.prefix, status);
  if (!status) return status.error();

  std::memcpy(z.session.unitedKey.data(), pfsKey.data(), 64);
  std::memcpy(z.session.unitedKey.data() + 64, relays->nfsKey.data(), 32);
  z.session.c2sXorIv = relays->iv;
  // The sealed ticket, not the plain one, goes into the sending key, so its place in the prefix is
  // noted before it is appended.
  auto c2s = CountingAead::create(alg, std::span(z.prefix).subspan(ticketAt), z.session.unitedKey);
  if (!c2s) return c2s.error();
  z.session.c2s.emplace(std::move(*c2s));
  return z;
}

}  // namespace quillon::core::encryption
