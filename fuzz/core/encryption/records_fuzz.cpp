// Records of VLESS encryption from a hostile peer. Genuine records, sealed here, are followed by
// whatever the fuzzer gives: the genuine ones must open to exactly what was sealed, the rest
// must never open, never make the opener read past its input or ask for more than one record
// can hold; and the header masks of the "random" appearance, applied in the fuzzer's pieces,
// must give back every byte on the other side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/outbound/encryption/header_xor.h"
#include "core/outbound/encryption/record_layer.h"

using namespace quillon::core::encryption;
using quillon::core::crypto::AeadAlg;

namespace {

const unsigned char kContext[4] = {1, 2, 3, 4};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const AeadAlg alg = (data[0] & 1) ? AeadAlg::aes256gcm : AeadAlg::chacha20poly1305;
  const std::size_t genuine = data[1] % 4;
  const std::size_t piece = 1 + data[2] % 64;
  std::span<const unsigned char> rest(data + 3, size - 3);
  UnitedKey key{};
  key.fill(0x33);

  auto sealAead = CountingAead::create(alg, kContext, key);
  auto openAead = CountingAead::create(alg, kContext, key);
  if (!sealAead || !openAead) std::abort();
  RecordSealer sealer(std::move(sealAead).value(), key, alg);
  RecordOpener opener(std::move(openAead).value(), key, alg);

  // Genuine records first, their plaintext taken from the input.
  std::vector<unsigned char> wire;
  std::vector<std::vector<unsigned char>> sent;
  for (std::size_t i = 0; i < genuine && !rest.empty(); ++i) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 1 + rest[0] * 40);
    sent.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    if (!sealer.seal(sent.back(), wire)) std::abort();
  }
  wire.insert(wire.end(), rest.begin(), rest.end());

  // Masked in pieces of one size, unmasked in pieces of another: the same bytes come back.
  Iv iv{};
  iv[0] = data[0];
  std::vector<unsigned char> masked = wire;
  {
    auto txCtr = CtrStream::create(key, iv);
    auto rxCtr = CtrStream::create(key, iv);
    if (!txCtr || !rxCtr) std::abort();
    HeaderXor tx(std::move(txCtr).value(), HeaderXor::Direction::outgoing);
    HeaderXor rx(std::move(rxCtr).value(), HeaderXor::Direction::incoming);
    for (std::size_t at = 0; at < masked.size(); at += piece)
      tx.apply(std::span(masked).subspan(at, std::min(piece, masked.size() - at)));
    const std::size_t other = piece % 7 + 1;
    for (std::size_t at = 0; at < masked.size(); at += other)
      rx.apply(std::span(masked).subspan(at, std::min(other, masked.size() - at)));
    if (masked != wire) std::abort();
  }

  std::vector<unsigned char> plain;
  std::size_t at = 0;
  for (std::size_t i = 0;; ++i) {
    auto step = opener.open(std::span(wire).subspan(at), plain);
    const std::size_t left = wire.size() - at;
    if (step.verdict == RecordOpener::Verdict::opened) {
      if (i >= sent.size() || plain != sent[i] || step.consumed > left) std::abort();
      at += step.consumed;
      continue;
    }
    if (i < sent.size()) std::abort();  // a genuine record did not open
    if (step.verdict == RecordOpener::Verdict::needMore &&
        (step.wanted <= left || step.wanted > kRecordHeaderSize + kMaxRecordBody))
      std::abort();
    break;
  }
  return 0;
}
