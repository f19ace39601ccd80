#pragma once
// Key pairs for VLESS encryption made by the reference core's own commands, so that the server
// and our client agree on what a key string means.

#include <string>

namespace quillon::core::test {

struct EncryptionKeyPair {
  std::string server;  // the private half, as "decryption" takes it
  std::string client;  // the public half, as "encryption" takes it
};

// `xray x25519`: PrivateKey and Password. Empty strings when the command fails.
EncryptionKeyPair xrayX25519Pair(const std::string& xray);
// `xray mlkem768`: Seed and Client.
EncryptionKeyPair xrayMlKemPair(const std::string& xray);

}  // namespace quillon::core::test
