#pragma once
// Inner TLS as Vision sees it, byte for byte: records and hellos shaped as real ones are, so
// the filter and the writer's decisions can be driven without a TLS library.

#include <cstdint>
#include <vector>

namespace quillon::core::vision::test {

// A record of `type` (0x16 handshake, 0x17 application data, 0x14 change cipher spec) with
// `size` bytes of body.
std::vector<unsigned char> record(unsigned char type, std::size_t size, unsigned char fill = 0x5a);

// A ClientHello record (legacy version 03 01 in the record header, as browsers send).
std::vector<unsigned char> clientHello();

// A ServerHello record choosing `cipher`; with `tls13` it carries supported_versions = 1.3.
std::vector<unsigned char> serverHello(std::uint16_t cipher, bool tls13);

}  // namespace quillon::core::vision::test
