#pragma once
// Certificates for loopback TLS peers, made by the test with the openssl tool: a CA, a server
// certificate it signs for "localhost" and 127.0.0.1, and a self-signed one no CA vouches for.

#include <string>

namespace quillon::core::test {

struct TestCa {
  std::string caFile;
  std::string serverCert, serverKey;          // signed by the CA
  std::string strangerCert, strangerKey;      // self-signed
};

// Writes everything into `dir`; false when the tool failed.
bool makeTestCa(const std::string& dir, TestCa& out);

}  // namespace quillon::core::test
