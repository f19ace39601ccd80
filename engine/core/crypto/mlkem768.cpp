// ML-KEM-768 after FIPS 203. The hashes (SHA3-256, SHA3-512, SHAKE128, SHAKE256) come from
// OpenSSL; the ring arithmetic, sampling and encodings are ours.
//
// Everything that touches a secret (the secret vector, the message, the re-encryption compare
// in decapsulation) runs without branches or table lookups that depend on it: reductions are
// multiply-and-mask, the final key choice a masked select. Only the public matrix is sampled
// with data-dependent loops (rejection sampling of public bytes).

#include "core/crypto/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quillon::core::crypto {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::uint32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;                    // 256 coefficients of 12 bits
constexpr std::size_t kVectorBytes = kK * kPolyBytes;      // 1152
constexpr std::size_t kCipherUBytes = kK * kN * kDu / 8;   // 960
constexpr std::size_t kCipherVBytes = kN * kDv / 8;        // 128
static_assert(kCipherUBytes + kCipherVBytes == kMlKem768CiphertextSize);
static_assert(kVectorBytes + 32 == kMlKem768EncapsulationKeySize);
static_assert(2 * kVectorBytes + 32 + 32 + 32 == kMlKem768DecapsulationKeySize);

using Poly = std::array<std::uint16_t, kN>;  // coefficients in [0, q)
using Vector = std::array<Poly, kK>;
using Matrix = std::array<Vector, kK>;       // matrix[i][j]

// ---- hashes ----------------------------------------------------------------------------

const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // OpenSSL 3 without SHA-3 cannot run ML-KEM at all
  return md;
}
const EVP_MD* sha3_256() { static const EVP_MD* md = fetched("SHA3-256"); return md; }
const EVP_MD* sha3_512() { static const EVP_MD* md = fetched("SHA3-512"); return md; }
const EVP_MD* shake128() { static const EVP_MD* md = fetched("SHAKE128"); return md; }
const EVP_MD* shake256() { static const EVP_MD* md = fetched("SHAKE256"); return md; }

struct Part {
  const unsigned char* data;
  std::size_t size;
};

// One hash of the concatenated parts; XOFs squeeze `outSize` bytes.
void hashParts(const EVP_MD* md, std::initializer_list<Part> parts, unsigned char* out, std::size_t outSize,
               bool xof) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (const Part& p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data, p.size) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx, out, outSize) == 1;
  } else {
    unsigned int n = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == outSize;
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) std::abort();  // only allocation failure gets here; a wrong key would be worse
}

// ---- field arithmetic --------------------------------------------------------------------

// All-ones when a < b, else zero, without a branch.
constexpr std::uint32_t maskLess(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(0) - ((a - b) >> 31);
}

// a in [0, 2q) to [0, q).
constexpr std::uint16_t reduceOnce(std::uint32_t a) {
  std::uint32_t r = a - kQ;
  r += kQ & (static_cast<std::uint32_t>(0) - (r >> 31));
  return static_cast<std::uint16_t>(r);
}

// Quotient of v by q for v < 2^31, by multiplication (a divide instruction may take time that
// depends on its operands). The estimate is at most one short; the mask fixes that.
constexpr std::uint32_t divQ(std::uint32_t v) {
  constexpr std::uint64_t kM = (std::uint64_t{1} << 32) / kQ;
  std::uint32_t quot = static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) * kM) >> 32);
  std::uint32_t rem = v - quot * kQ;
  quot += 1 & ~maskLess(rem, kQ);
  return quot;
}

constexpr std::uint16_t reduce(std::uint32_t v) { return static_cast<std::uint16_t>(v - divQ(v) * kQ); }
constexpr std::uint16_t fieldMul(std::uint32_t a, std::uint32_t b) { return reduce(a * b); }
constexpr std::uint16_t fieldAdd(std::uint32_t a, std::uint32_t b) { return reduceOnce(a + b); }
constexpr std::uint16_t fieldSub(std::uint32_t a, std::uint32_t b) { return reduceOnce(a + kQ - b); }

constexpr std::uint32_t powMod(std::uint32_t base, std::uint32_t e) {
  std::uint32_t r = 1;
  for (; e > 0; --e) r = r * base % kQ;
  return r;
}
constexpr std::uint32_t bitRev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// 17 is the primitive 256th root of unity; zetas[i] = 17^BitRev7(i), gammas[i] = 17^(2·BitRev7(i)+1).
constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(powMod(17, bitRev7(i)));
  return z;
}();
constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(powMod(17, 2 * bitRev7(i) + 1));
  return g;
}();
constexpr std::uint32_t kInverse128 = 3303;  // 128^-1 mod q
static_assert(128 * kInverse128 % kQ == 1);
static_assert(divQ(kQ * kQ - 1) == kQ - 1 && divQ(kQ) == 1 && divQ(kQ - 1) == 0);

// ---- NTT -----------------------------------------------------------------------------------

void ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = fieldMul(zeta, f[j + len]);
        f[j + len] = fieldSub(f[j], t);
        f[j] = fieldAdd(f[j], t);
      }
    }
  }
}

void inverseNtt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = fieldAdd(t, f[j + len]);
        f[j + len] = fieldMul(zeta, fieldSub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = fieldMul(c, kInverse128);
}

// acc += a ∘ b in the NTT domain (pairs of degree-one products modulo X^2 - gamma).
void multiplyAccumulate(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    const std::uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    const std::uint16_t c0 = fieldAdd(fieldMul(a0, b0), fieldMul(fieldMul(a1, b1), kGammas[i]));
    const std::uint16_t c1 = fieldAdd(fieldMul(a0, b1), fieldMul(a1, b0));
    acc[2 * i] = fieldAdd(acc[2 * i], c0);
    acc[2 * i + 1] = fieldAdd(acc[2 * i + 1], c1);
  }
}

void addTo(Poly& acc, const Poly& b) {
  for (int i = 0; i < kN; ++i) acc[i] = fieldAdd(acc[i], b[i]);
}

// ---- sampling ------------------------------------------------------------------------------

// SampleNTT: rejection sampling from SHAKE128(rho ‖ j ‖ i). The matrix is public, so the
// data-dependent loop leaks nothing. OpenSSL 3.0 squeezes an XOF only once, so a short output
// is squeezed again longer; SHAKE's output for a longer length begins with the shorter one.
void sampleNtt(Poly& out, const unsigned char* rho, unsigned char j, unsigned char i) {
  const unsigned char idx[2] = {j, i};
  std::size_t length = 168 * 4;  // four rate blocks hold 448 candidates; 256 are needed
  std::vector<unsigned char> stream;
  int count = 0;
  std::size_t pos = 0;
  while (true) {
    stream.resize(length);
    hashParts(shake128(), {{rho, 32}, {idx, 2}}, stream.data(), length, true);
    for (; pos + 3 <= length && count < kN; pos += 3) {
      const std::uint32_t d1 = stream[pos] | ((stream[pos + 1] & 0x0f) << 8);
      const std::uint32_t d2 = (stream[pos + 1] >> 4) | (stream[pos + 2] << 4);
      if (d1 < kQ) out[count++] = static_cast<std::uint16_t>(d1);
      if (d2 < kQ && count < kN) out[count++] = static_cast<std::uint16_t>(d2);
    }
    if (count == kN) return;
    length *= 2;
  }
}

void expandMatrix(Matrix& a, const unsigned char* rho) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      sampleNtt(a[i][j], rho, static_cast<unsigned char>(j), static_cast<unsigned char>(i));
}

// SamplePolyCBD with eta = 2 from PRF(seed, n) = SHAKE256(seed ‖ n, 128).
void sampleCbd2(Poly& f, const unsigned char* seed, unsigned char n) {
  unsigned char buf[128];
  hashParts(shake256(), {{seed, 32}, {&n, 1}}, buf, sizeof buf, true);
  for (int b = 0; b < 128; ++b) {
    const std::uint32_t byte = buf[b];
    for (int half = 0; half < 2; ++half) {
      const std::uint32_t bits = byte >> (4 * half);
      const std::uint32_t x = (bits & 1) + ((bits >> 1) & 1);
      const std::uint32_t y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
      f[2 * b + half] = reduceOnce(x + kQ - y);
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

// ---- encodings -----------------------------------------------------------------------------

void encode12(const Poly& f, unsigned char* out) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = static_cast<unsigned char>(a);
    out[3 * i + 1] = static_cast<unsigned char>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<unsigned char>(b >> 4);
  }
}

// Decodes 12-bit values; returns all-ones when every value was below q (the modulus check),
// computed without branching because the decapsulation key's vector is secret.
std::uint32_t decode12(Poly& f, const unsigned char* in) {
  std::uint32_t allBelow = ~static_cast<std::uint32_t>(0);
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t a = in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8);
    const std::uint32_t b = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
    allBelow &= maskLess(a, kQ) & maskLess(b, kQ);
    f[2 * i] = reduceOnce(a);  // 12 bits stay below 2q
    f[2 * i + 1] = reduceOnce(b);
  }
  return allBelow;
}

// Packs `bits`-bit values little-endian, as ByteEncode_d does.
void encodeBits(const Poly& f, int bits, unsigned char* out) {
  std::uint32_t acc = 0;
  int have = 0;
  std::size_t o = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint32_t>(f[i]) << have;
    have += bits;
    while (have >= 8) {
      out[o++] = static_cast<unsigned char>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

void decodeBits(Poly& f, int bits, const unsigned char* in) {
  std::uint32_t acc = 0;
  int have = 0;
  std::size_t o = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (int i = 0; i < kN; ++i) {
    while (have < bits) {
      acc |= static_cast<std::uint32_t>(in[o++]) << have;
      have += 8;
    }
    f[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

// Compress_d(x) = round(2^d · x / q) mod 2^d.
void compress(Poly& f, int bits) {
  for (auto& c : f) {
    const std::uint32_t scaled = (static_cast<std::uint32_t>(c) << bits) + kQ / 2;
    c = static_cast<std::uint16_t>(divQ(scaled) & ((1u << bits) - 1));
  }
}

// Decompress_d(y) = round(q · y / 2^d).
void decompress(Poly& f, int bits) {
  for (auto& c : f) c = static_cast<std::uint16_t>((static_cast<std::uint32_t>(c) * kQ + (1u << (bits - 1))) >> bits);
}

// ---- K-PKE ---------------------------------------------------------------------------------

template <class T>
struct Wiped {
  T value{};
  ~Wiped() { OPENSSL_cleanse(&value, sizeof value); }
};

// Â^T ∘ ŷ (transposed) or Â ∘ ŝ, one row per output polynomial.
void matrixTimesVector(Vector& out, const Matrix& a, const Vector& v, bool transposed) {
  for (int i = 0; i < kK; ++i) {
    out[i].fill(0);
    for (int j = 0; j < kK; ++j) multiplyAccumulate(out[i], transposed ? a[j][i] : a[i][j], v[j]);
  }
}

void pkeKeyGen(const unsigned char* d, unsigned char* ek, unsigned char* dkPke) {
  Wiped<std::array<unsigned char, 64>> rhoSigma;
  const unsigned char k = kK;
  hashParts(sha3_512(), {{d, 32}, {&k, 1}}, rhoSigma.value.data(), 64, false);
  const unsigned char* rho = rhoSigma.value.data();
  const unsigned char* sigma = rhoSigma.value.data() + 32;

  Matrix a;
  expandMatrix(a, rho);
  Wiped<Vector> s, e;
  unsigned char n = 0;
  for (auto& p : s.value) sampleCbd2(p, sigma, n++);
  for (auto& p : e.value) sampleCbd2(p, sigma, n++);
  for (auto& p : s.value) ntt(p);
  for (auto& p : e.value) ntt(p);

  Vector t;
  matrixTimesVector(t, a, s.value, false);
  for (int i = 0; i < kK; ++i) {
    addTo(t[i], e.value[i]);
    encode12(t[i], ek + i * kPolyBytes);
    encode12(s.value[i], dkPke + i * kPolyBytes);
  }
  std::memcpy(ek + kVectorBytes, rho, 32);
}

// Encrypts the 32-byte message under ek with coins r. The key is already checked.
void pkeEncrypt(const unsigned char* ek, const unsigned char* m, const unsigned char* r, unsigned char* c) {
  Vector t;
  for (int i = 0; i < kK; ++i) decode12(t[i], ek + i * kPolyBytes);
  Matrix a;
  expandMatrix(a, ek + kVectorBytes);

  Wiped<Vector> y, e1;
  Wiped<Poly> e2, mu;
  unsigned char n = 0;
  for (auto& p : y.value) sampleCbd2(p, r, n++);
  for (auto& p : e1.value) sampleCbd2(p, r, n++);
  sampleCbd2(e2.value, r, n);
  for (auto& p : y.value) ntt(p);

  Wiped<Vector> u;
  matrixTimesVector(u.value, a, y.value, true);
  for (int i = 0; i < kK; ++i) {
    inverseNtt(u.value[i]);
    addTo(u.value[i], e1.value[i]);
    compress(u.value[i], kDu);
    encodeBits(u.value[i], kDu, c + i * (kN * kDu / 8));
  }

  decodeBits(mu.value, 1, m);
  decompress(mu.value, 1);
  Wiped<Poly> v;
  for (int j = 0; j < kK; ++j) multiplyAccumulate(v.value, t[j], y.value[j]);
  inverseNtt(v.value);
  addTo(v.value, e2.value);
  addTo(v.value, mu.value);
  compress(v.value, kDv);
  encodeBits(v.value, kDv, c + kCipherUBytes);
}

void pkeDecrypt(const unsigned char* dkPke, const unsigned char* c, unsigned char* m) {
  Vector u;
  for (int i = 0; i < kK; ++i) {
    decodeBits(u[i], kDu, c + i * (kN * kDu / 8));
    decompress(u[i], kDu);
    ntt(u[i]);
  }
  Poly v;
  decodeBits(v, kDv, c + kCipherUBytes);
  decompress(v, kDv);

  Wiped<Vector> s;
  for (int i = 0; i < kK; ++i) decode12(s.value[i], dkPke + i * kPolyBytes);
  Wiped<Poly> w;
  for (int j = 0; j < kK; ++j) multiplyAccumulate(w.value, s.value[j], u[j]);
  inverseNtt(w.value);
  for (int i = 0; i < kN; ++i) w.value[i] = fieldSub(v[i], w.value[i]);
  compress(w.value, 1);
  encodeBits(w.value, 1, m);
}

// ---- ML-KEM --------------------------------------------------------------------------------

// The modulus check of FIPS 203 §7.2: every coefficient of t̂ below q.
bool encapsulationKeyValid(std::span<const unsigned char> ek) {
  if (ek.size() != kMlKem768EncapsulationKeySize) return false;
  Poly scratch;
  std::uint32_t ok = ~static_cast<std::uint32_t>(0);
  for (int i = 0; i < kK; ++i) ok &= decode12(scratch, ek.data() + i * kPolyBytes);
  return ok != 0;
}

void randomBytes(unsigned char* out, std::size_t size) {
  // Keys from a failed generator would look fine and be guessable; stopping is the safe choice.
  if (RAND_bytes(out, static_cast<int>(size)) != 1) std::abort();
}

}  // namespace

MlKem768KeyPair mlkem768KeyPairFromSeed(std::span<const unsigned char, kMlKemSeedSize> seed) {
  MlKem768KeyPair pair;
  pair.encapsulationKey.resize(kMlKem768EncapsulationKeySize);
  pair.decapsulationKey.resize(kMlKem768DecapsulationKeySize);
  unsigned char* dk = pair.decapsulationKey.data();
  pkeKeyGen(seed.data(), pair.encapsulationKey.data(), dk);
  std::memcpy(dk + kVectorBytes, pair.encapsulationKey.data(), kMlKem768EncapsulationKeySize);
  hashParts(sha3_256(), {{pair.encapsulationKey.data(), pair.encapsulationKey.size()}},
            dk + kVectorBytes + kMlKem768EncapsulationKeySize, 32, false);
  std::memcpy(dk + kVectorBytes + kMlKem768EncapsulationKeySize + 32, seed.data() + 32, 32);
  return pair;
}

MlKem768KeyPair mlkem768GenerateKeyPair() {
  Wiped<std::array<unsigned char, kMlKemSeedSize>> seed;
  randomBytes(seed.value.data(), seed.value.size());
  return mlkem768KeyPairFromSeed(seed.value);
}

Result<MlKem768Encapsulation> mlkem768EncapsulateWith(std::span<const unsigned char> encapsulationKey,
                                                       std::span<const unsigned char, 32> randomness) {
  if (!encapsulationKeyValid(encapsulationKey)) return Error("ML-KEM: invalid encapsulation key");
  unsigned char h[32];
  hashParts(sha3_256(), {{encapsulationKey.data(), encapsulationKey.size()}}, h, 32, false);
  Wiped<std::array<unsigned char, 64>> kr;
  hashParts(sha3_512(), {{randomness.data(), 32}, {h, 32}}, kr.value.data(), 64, false);

  MlKem768Encapsulation out;
  out.ciphertext.resize(kMlKem768CiphertextSize);
  pkeEncrypt(encapsulationKey.data(), randomness.data(), kr.value.data() + 32, out.ciphertext.data());
  std::memcpy(out.sharedSecret.data(), kr.value.data(), 32);
  return out;
}

Result<MlKem768Encapsulation> mlkem768Encapsulate(std::span<const unsigned char> encapsulationKey) {
  Wiped<std::array<unsigned char, 32>> m;
  randomBytes(m.value.data(), m.value.size());
  return mlkem768EncapsulateWith(encapsulationKey, m.value);
}

Result<MlKemSharedSecret> mlkem768Decapsulate(std::span<const unsigned char> decapsulationKey,
                                              std::span<const unsigned char> ciphertext) {
  if (ciphertext.size() != kMlKem768CiphertextSize) return Error("ML-KEM: ciphertext of wrong length");
  if (decapsulationKey.size() != kMlKem768DecapsulationKeySize) return Error("ML-KEM: decapsulation key of wrong length");
  const unsigned char* dkPke = decapsulationKey.data();
  const unsigned char* ek = dkPke + kVectorBytes;
  const unsigned char* h = ek + kMlKem768EncapsulationKeySize;
  const unsigned char* z = h + 32;

  // The hash check of FIPS 203 §7.3: the key holds the hash of its own encapsulation key.
  unsigned char ekHash[32];
  hashParts(sha3_256(), {{ek, kMlKem768EncapsulationKeySize}}, ekHash, 32, false);
  if (CRYPTO_memcmp(ekHash, h, 32) != 0) return Error("ML-KEM: corrupt decapsulation key");

  Wiped<std::array<unsigned char, 32>> m;
  pkeDecrypt(dkPke, ciphertext.data(), m.value.data());
  Wiped<std::array<unsigned char, 64>> kr;
  hashParts(sha3_512(), {{m.value.data(), 32}, {h, 32}}, kr.value.data(), 64, false);
  Wiped<std::array<unsigned char, 32>> rejection;
  hashParts(shake256(), {{z, 32}, {ciphertext.data(), ciphertext.size()}}, rejection.value.data(), 32, true);

  std::array<unsigned char, kMlKem768CiphertextSize> again;
  pkeEncrypt(ek, m.value.data(), kr.value.data() + 32, again.data());
  // Implicit rejection: a ciphertext that does not re-encrypt to itself gets the pseudo-random
  // secret, chosen by mask so that which one was taken does not show in timing.
  const unsigned char differs = static_cast<unsigned char>(
      0 - static_cast<unsigned>(CRYPTO_memcmp(again.data(), ciphertext.data(), again.size()) != 0));
  MlKemSharedSecret secret;
  for (int i = 0; i < 32; ++i)
    secret[i] = static_cast<unsigned char>((kr.value[i] & ~differs) | (rejection.value[i] & differs));
  return secret;
}

}  // namespace quillon::core::crypto
