// ML-KEM-768 key generation, encapsulation and decapsulation per second, beside Go's
// crypto/mlkem run in the same invocation; BLAKE3 throughput beside OpenSSL's SHA-256 (with
// the processor's SHA extensions where it has them). Prints rates and ratios.
//
//   bench_crypto [seconds per measurement, default 1]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/crypto/mlkem768.h"

using namespace quillon::core::crypto;

namespace {

template <class Op>
double rate(double seconds, Op op) {
  using Clock = std::chrono::steady_clock;
  std::size_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int i = 0; i < 16; ++i) op();
    n += 16;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return static_cast<double>(n) / elapsed;
}

// Megabytes per second over 1 MiB messages.
template <class Hash>
double throughput(double seconds, Hash hash) {
  std::vector<unsigned char> data(1 << 20, 0x5a);
  return rate(seconds, [&] { hash(data); }) * static_cast<double>(data.size()) / 1e6;
}

volatile unsigned char sink;

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;

  const auto pair = mlkem768GenerateKeyPair();
  const auto enc = mlkem768Encapsulate(pair.encapsulationKey);
  if (!enc) return 1;
  // Rounds alternate between the two so that both see the same load on a shared machine; the
  // best round of each counts.
  double keygen = 0, encaps = 0, decaps = 0, goKeygen = 0, goEncaps = 0, goDecaps = 0;
  for (int round = 0; round < 3; ++round) {
    keygen = std::max(keygen, rate(seconds, [] { sink = mlkem768GenerateKeyPair().encapsulationKey[0]; }));
    encaps = std::max(encaps, rate(seconds, [&] { sink = mlkem768Encapsulate(pair.encapsulationKey)->sharedSecret[0]; }));
    decaps = std::max(decaps, rate(seconds, [&] { sink = (*mlkem768Decapsulate(pair.decapsulationKey, enc->ciphertext))[0]; }));
#ifdef QUILLON_MLKEM_PEER
    const std::string command = std::string(QUILLON_MLKEM_PEER) + " bench " + std::to_string(seconds);
    double k = 0, e = 0, d = 0;
    if (FILE* p = popen(command.c_str(), "r")) {
      if (std::fscanf(p, "%lf %lf %lf", &k, &e, &d) != 3) k = e = d = 0;
      pclose(p);
    }
    goKeygen = std::max(goKeygen, k);
    goEncaps = std::max(goEncaps, e);
    goDecaps = std::max(goDecaps, d);
#endif
  }
  std::printf("ML-KEM-768, operations per second (best of 3 alternating rounds)\n");
  std::printf("  quillon:  keygen %8.0f  encaps %8.0f  decaps %8.0f\n", keygen, encaps, decaps);
  if (goKeygen > 0) {
    std::printf("  Go 1.26:  keygen %8.0f  encaps %8.0f  decaps %8.0f\n", goKeygen, goEncaps, goDecaps);
    std::printf("  ratio quillon/Go: keygen %.2f  encaps %.2f  decaps %.2f\n", keygen / goKeygen, encaps / goEncaps,
                decaps / goDecaps);
  } else {
    std::printf("  no reference: the Go peer was not built or did not run\n");
  }

  const double blake = throughput(seconds, [](const std::vector<unsigned char>& d) { sink = blake3(d)[0]; });
  const double sha = throughput(seconds, [](const std::vector<unsigned char>& d) {
    unsigned char out[32];
    unsigned int n = 0;
    EVP_Digest(d.data(), d.size(), out, &n, EVP_sha256(), nullptr);
    sink = out[0];
  });
  std::printf("hashing 1 MiB messages, MB/s\n");
  std::printf("  quillon BLAKE3 (portable, one core): %8.0f\n", blake);
  std::printf("  OpenSSL SHA-256:                     %8.0f\n", sha);
  std::printf("  ratio BLAKE3/SHA-256: %.2f\n", blake / sha);
  return 0;
}
