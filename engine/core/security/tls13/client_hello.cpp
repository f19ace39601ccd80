// Builds a ClientHello from a fingerprint's spec.
#include "core/security/tls13/client_hello.h"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>

#include "core/security/tls13/fingerprint.h"
#include "core/security/tls13/key_share.h"
#include "core/security/tls13/tls13_constants.h"
#include "core/security/tls13/wire_reader.h"

namespace quillon::core::tls13 {

namespace {

// Ends the process when the generator fails, so no hello goes out with predictable bytes and
// callers have no error to handle.
void randomBytes(std::span<unsigned char> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

// Gives a value from 0 to n - 1; n must not be zero.
std::size_t randomBelow(std::size_t n) {
  std::uint32_t v = 0;
  randomBytes(std::span(reinterpret_cast<unsigned char*>(&v), sizeof v));
  return v % n;
}

bool isIpLiteral(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

// The GREASE values of one hello: one per list, and two distinct ones for extensions.
struct Grease {
  std::uint16_t cipher, group, version, ext1, ext2;

  // Keeps the seed's high nibble, sets the low one to a, and repeats the byte: seed 0x3c gives
  // 0x3a, then 0x3a3a. That leaves sixteen possible values.
  static std::uint16_t value(unsigned char seed) {
    unsigned v = (seed & 0xf0u) | 0x0au;
    return static_cast<std::uint16_t>((v << 8) | v);
  }
  static Grease draw() {
    unsigned char seed[5];
    randomBytes(seed);
    Grease g{value(seed[0]), value(seed[1]), value(seed[2]), value(seed[3]), value(seed[4])};
    // A hello may not carry the same extension id twice. Flipping these bits gives another GREASE
    // value: 0x1a1a becomes 0x0a0a.
    if (g.ext2 == g.ext1) g.ext2 ^= 0x1010;
    return g;
  }
};

std::uint16_t resolve(std::uint16_t v, std::uint16_t grease) { return v == kGreasePlaceholder ? grease : v; }

// One extension ready to be written. The body leaves out the id and length, which serialize()
// adds.
struct Built {
  std::uint16_t id;
  std::vector<unsigned char> body;
  bool keepsPlace;  // not moved by a shuffle
  bool padding;
};

// Builds one hello. The GREASE values are drawn once in the constructor, so a value used in two
// lists agrees. Spec, params and output are held by reference and must outlive the builder.
class HelloBuilder {
 public:
  HelloBuilder(const FingerprintSpec& spec, const HelloParams& params, BuiltHello& out)
      : spec_(spec), params_(params), out_(out), grease_(Grease::draw()) {}

  Status build() {
    // The caller's protocols replace the fingerprint's list as a whole. This has to be settled
    // before the extensions are built, since both ALPN and application settings read the result.
    out_.alpn = params_.alpn.empty() ? spec_.alpn : params_.alpn;
    out_.signatureSchemes = spec_.signatureSchemes;
    // Only the TLS 1.3 suites are reported to the caller: 0x1301 is kept, 0xc02b is not. The hello
    // itself still lists every suite of the spec.
    for (auto c : spec_.cipherSuites)
      if ((c >> 8) == 0x13) out_.cipherSuites.push_back(c);

    std::vector<Built> exts;
    for (const auto& e : spec_.extensions) {
      auto s = extension(e, exts);
      if (!s) return s;
    }
    if (spec_.shuffleExtensions) shuffle(exts);

    // The random and the session id are drawn once, outside serialize(), because that may run
    // twice and both passes must write the same bytes.
    randomBytes(out_.random);
    std::array<unsigned char, 32> sessionId{};
    randomBytes(sessionId);

    auto body = serialize(exts, sessionId);
    // Padding depends on the length of everything else: computed last, placed where the fingerprint puts it.
    for (auto& e : exts) {
      if (!e.padding) continue;
      std::size_t length = body.size() + 4;
      std::size_t pad = paddingLength(length);
      // No padding needed means the extension is left out altogether, not sent empty.
      if (pad == 0) {
        exts.erase(std::find_if(exts.begin(), exts.end(), [](const Built& b) { return b.padding; }));
      } else {
        e.body.assign(pad, 0);
      }
      // Written again so that the enclosing lengths match the changed list. The loop must then
      // stop, since the erase above has invalidated its iterators.
      body = serialize(exts, sessionId);
      break;
    }

    out_.message.clear();
    WireWriter w(out_.message);
    w.u8(kClientHello);
    w.u24(static_cast<std::uint32_t>(body.size()));
    w.bytes(body);
    // A GREASE share does not count here: it has no secret, so a hello with nothing else could
    // never complete a key exchange.
    if (out_.keyShares.empty()) return Error("tls: the fingerprint offers no key share this build supports");
    return okStatus();
  }

 private:
  // Appends at most one extension, in the spec's order. Cases that break have filled the body and
  // are pushed at the end; those that return early have pushed their own entry or left the
  // extension out because it does not apply.
  Status extension(const ExtensionSpec& e, std::vector<Built>& exts) {
    std::vector<unsigned char> body;
    WireWriter w(body);
    switch (e.kind) {
      case ExtensionKind::fixed:
        exts.push_back({e.id, e.body, false, false});
        return okStatus();
      case ExtensionKind::grease:
        // Slot 2 takes the second value and any other slot the first. GREASE entries keep their
        // place when the rest are shuffled.
        exts.push_back({e.greaseSlot == 2 ? grease_.ext2 : grease_.ext1, e.body, true, false});
        return okStatus();
      case ExtensionKind::serverName: {
        // Server name indication does not allow IP literals, so for those, as for an empty name,
        // the extension is omitted and the build goes on.
        if (params_.serverName.empty() || isIpLiteral(params_.serverName)) return okStatus();
        if (params_.serverName.size() > 255) return Error("tls: server name too long");
        auto list = w.open(2);
        w.u8(0);  // host_name
        auto name = w.open(2);
        w.bytes(
            std::span(reinterpret_cast<const unsigned char*>(params_.serverName.data()), params_.serverName.size()));
        w.close(name);
        w.close(list);
        break;
      }
      case ExtensionKind::supportedGroups: {
        auto list = w.open(2);
        for (auto g : spec_.groups) {
          // The hybrid needs ML-KEM; without it the group is not offered at all.
          if (g == kGroupX25519MlKem768 && !groupSupported(g)) continue;
          w.u16(resolve(g, grease_.group));
        }
        w.close(list);
        break;
      }
      case ExtensionKind::keyShare: {
        auto list = w.open(2);
        for (auto g : spec_.keyShares) {
          if (g == kGreasePlaceholder) {
            // The same value as in the supported groups list, since a share must belong to a
            // listed group. Its one-byte body is filler and no secret is kept.
            w.u16(grease_.group);
            w.u16(1);
            w.u8(0);
            continue;
          }
          if (!groupSupported(g)) continue;
          auto share = makeKeyShare(g);
          if (!share) return share.error();
          w.u16(g);
          auto data = w.open(2);
          w.bytes(share->publicShare);
          w.close(data);
          // The public half is already written; the secret goes to the caller, in the order of the
          // shares on the wire.
          out_.keyShares.push_back(std::move(share->secret));
        }
        w.close(list);
        break;
      }
      case ExtensionKind::signatureAlgorithms: {
        auto list = w.open(2);
        for (auto s : spec_.signatureSchemes) w.u16(s);
        w.close(list);
        break;
      }
      case ExtensionKind::alpn: {
        if (out_.alpn.empty()) return okStatus();
        auto list = w.open(2);
        for (const auto& p : out_.alpn) {
          // Each name has a one-byte length, which limits it to 255 bytes, and the protocol
          // forbids empty names.
          if (p.empty() || p.size() > 255) return Error("tls: bad ALPN protocol");
          w.u8(static_cast<std::uint8_t>(p.size()));
          w.bytes(std::span(reinterpret_cast<const unsigned char*>(p.data()), p.size()));
        }
        w.close(list);
        break;
      }
      case ExtensionKind::supportedVersions: {
        // This list has a one-byte length, unlike the two-byte ones around it.
        auto list = w.open(1);
        for (auto v : spec_.versions) w.u16(resolve(v, grease_.version));
        w.close(list);
        break;
      }
      case ExtensionKind::applicationSettings: {
        // Settings only for protocols this connection offers.
        std::vector<std::string> alps;
        // With "h2" in the settings list but only "http/1.1" offered, nothing remains and the
        // extension is dropped.
        for (const auto& p : spec_.alpsProtocols)
          if (std::find(out_.alpn.begin(), out_.alpn.end(), p) != out_.alpn.end()) alps.push_back(p);
        if (alps.empty()) return okStatus();
        auto list = w.open(2);
        for (const auto& p : alps) {
          w.u8(static_cast<std::uint8_t>(p.size()));
          w.bytes(std::span(reinterpret_cast<const unsigned char*>(p.data()), p.size()));
        }
        w.close(list);
        break;
      }
      case ExtensionKind::greaseEch: {
        // An outer ECHClientHello for HKDF-SHA256 / AES-128-GCM with a random config id, a random
        // X25519 "encapsulated key" and a random payload of 128..224 bytes plus the tag.
        w.u8(0);
        w.u16(0x0001);
        w.u16(0x0001);
        unsigned char configId = 0;
        randomBytes(std::span(&configId, 1));
        w.u8(configId);
        // The draw of 0 to 3 gives payloads of 144, 176, 208 or 240 bytes, the 16-byte tag
        // included.
        std::vector<unsigned char> enc(32), payload(32 * (4 + randomBelow(4)) + 16);
        randomBytes(enc);
        randomBytes(payload);
        auto encMark = w.open(2);
        w.bytes(enc);
        w.close(encMark);
        auto payloadMark = w.open(2);
        w.bytes(payload);
        w.close(payloadMark);
        break;
      }
      case ExtensionKind::padding:
        // Pushed empty to hold its position; build() fills or removes it once the other lengths
        // are known.
        exts.push_back({kExtPadding, {}, true, true});
        return okStatus();
    }
    exts.push_back({e.id, std::move(body), false, false});
    return okStatus();
  }

  // A Fisher-Yates shuffle over the indices of movable entries only. With GREASE first and padding
  // last in a list of four, only positions 1 and 2 trade places. A pre-shared key extension stays
  // put because TLS 1.3 requires it to be last.
  void shuffle(std::vector<Built>& exts) {
    std::vector<std::size_t> movable;
    for (std::size_t i = 0; i < exts.size(); ++i)
      if (!exts[i].keepsPlace && exts[i].id != kExtPreSharedKey) movable.push_back(i);
    for (std::size_t i = movable.size(); i > 1; --i) std::swap(exts[movable[i - 1]], exts[movable[randomBelow(i)]]);
  }

  // Zero tells build() to drop the extension, so a spec without the BoringSSL rule sends none even
  // if it lists one.
  std::size_t paddingLength(std::size_t helloLength) const {
    if (spec_.padding != PaddingRule::boringSsl) return 0;
    if (helloLength <= 0xff || helloLength >= 0x200) return 0;
    std::size_t pad = 0x200 - helloLength;
    // The extension's own 4-byte header counts toward the target; it carries at least one byte.
    return pad >= 5 ? pad - 4 : 1;
  }

  // Must draw nothing random itself, as build() may call it a second time after changing the
  // padding.
  std::vector<unsigned char> serialize(const std::vector<Built>& exts, const std::array<unsigned char, 32>& sessionId) {
    std::vector<unsigned char> body;
    WireWriter w(body);
    // TLS 1.3 freezes this field at the 1.2 value; the versions really offered are in the
    // supported versions extension.
    w.u16(kTls12);
    w.bytes(out_.random);
    w.u8(static_cast<std::uint8_t>(sessionId.size()));
    w.bytes(sessionId);
    auto suites = w.open(2);
    for (auto c : spec_.cipherSuites) w.u16(resolve(c, grease_.cipher));
    w.close(suites);
    auto comp = w.open(1);
    w.bytes(spec_.compressionMethods);
    w.close(comp);
    auto block = w.open(2);
    for (const auto& e : exts) {
      w.u16(e.id);
      auto m = w.open(2);
      w.bytes(e.body);
      w.close(m);
    }
    w.close(block);
    return body;
  }

  const FingerprintSpec& spec_;
  const HelloParams& params_;
  BuiltHello& out_;
  Grease grease_;
};

}  // namespace

Result<BuiltHello> buildClientHello(const HelloParams& params) {
  const FingerprintSpec* spec = findFingerprint(params.fingerprint);
  if (!spec) return Error("tls: unknown fingerprint \"" + params.fingerprint + "\"");
  BuiltHello out;
  HelloBuilder builder(*spec, params, out);
  // On failure the partly filled result, with any key share secrets made so far, is dropped and
  // only the error is returned.
  if (auto s = builder.build(); !s) return s.error();
  return out;
}

}  // namespace quillon::core::tls13
