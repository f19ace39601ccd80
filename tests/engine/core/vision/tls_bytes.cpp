/*
 * Builds TLS records from constant filler with no cryptography, so equal arguments give equal
 * bytes. The ServerHello grows from the inside out (extensions, body, message, record), because
 * each length field counts a part that must already be finished.
 */
#include "tls_bytes.h"

namespace quillon::core::vision::test {

// The header holds only the low 16 bits of `size`, so above 65535 it would disagree with the body;
// 300 is written as 01 2c.
std::vector<unsigned char> record(unsigned char type, std::size_t size, unsigned char fill) {
  std::vector<unsigned char> r{type, 0x03, 0x03, static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  r.insert(r.end(), size, fill);
  return r;
}

std::vector<unsigned char> clientHello() {
  std::vector<unsigned char> body{0x01, 0x00, 0x00, 0xfc, 0x03, 0x03};
  // The handshake header declares 0xfc = 252 bytes, and the two version bytes count towards them,
  // leaving 250 of fill.
  body.insert(body.end(), 252 - 2, 0x11);
  std::vector<unsigned char> r{0x16, 0x03, 0x01, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

std::vector<unsigned char> serverHello(std::uint16_t cipher, bool tls13) {
  std::vector<unsigned char> hs{0x03, 0x03};        // legacy_version
  hs.insert(hs.end(), 32, 0x42);                    // random
  hs.push_back(32);                                 // legacy_session_id_echo
  hs.insert(hs.end(), 32, 0x24);
  hs.push_back(static_cast<unsigned char>(cipher >> 8));
  hs.push_back(static_cast<unsigned char>(cipher));
  hs.push_back(0x00);                               // compression
  std::vector<unsigned char> ext{0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};  // key_share, X25519
  ext.insert(ext.end(), 32, 0x77);
  // Nothing else depends on `tls13`: key_share is present either way, and the extensions grow from
  // 40 to 46 bytes.
  if (tls13) ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  hs.push_back(static_cast<unsigned char>(ext.size() >> 8));
  hs.push_back(static_cast<unsigned char>(ext.size()));
  hs.insert(hs.end(), ext.begin(), ext.end());
  std::vector<unsigned char> msg{0x02, 0x00, static_cast<unsigned char>(hs.size() >> 8), static_cast<unsigned char>(hs.size())};
  msg.insert(msg.end(), hs.begin(), hs.end());
  std::vector<unsigned char> r{0x16, 0x03, 0x03, static_cast<unsigned char>(msg.size() >> 8), static_cast<unsigned char>(msg.size())};
  r.insert(r.end(), msg.begin(), msg.end());
  return r;
}

}  // namespace quillon::core::vision::test
