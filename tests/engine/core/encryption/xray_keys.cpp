/*
 * Runs the reference binary's key commands through the shell and picks the two halves of a key
 * pair out of the labelled lines they print; a label that is not found leaves its half empty.
 */
#include "xray_keys.h"

#include <cstdio>
#include <sstream>

namespace quillon::core::test {
namespace {

// Collects standard output only, and the exit status is not looked at: a failed command shows as
// missing text.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The value after "<label>: " on its own line.
std::string field(const std::string& text, const std::string& label) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(label + ": ", 0) == 0) return line.substr(label.size() + 2);
  return {};
}

}  // namespace

EncryptionKeyPair xrayX25519Pair(const std::string& xray) {
  const std::string out = output(xray + " x25519");
  return {field(out, "PrivateKey"), field(out, "Password (PublicKey)")};
}

EncryptionKeyPair xrayMlKemPair(const std::string& xray) {
  const std::string out = output(xray + " mlkem768");
  return {field(out, "Seed"), field(out, "Client")};
}

}  // namespace quillon::core::test
