/*
 * Runs the openssl tool through the shell to fill a directory with test certificates. The result's
 * paths are set first, then an extension file is written, and then four commands run in an order
 * that matters: the signing step reads the CA's key and certificate, the server's request and the
 * extension file.
 */
#include "test_ca.h"

#include <fstream>

#include "peer_process.h"

namespace quillon::core::test {

bool makeTestCa(const std::string& dir, TestCa& out) {
  out.caFile = dir + "/ca.crt";
  out.serverCert = dir + "/server.crt";
  out.serverKey = dir + "/server.key";
  out.strangerCert = dir + "/stranger.crt";
  out.strangerKey = dir + "/stranger.key";
  {
    // The inner block closes the file, and so flushes it, before openssl reads it.
    std::ofstream ext(dir + "/server.ext");
    ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n";
  }
  const std::string q = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The chain stops at the first command that fails, yet `out` already names all the files, so the
  // paths count only when the result is true.
  return runCommand("openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + out.caFile +
                    " -days 2 -subj /CN=Quillon-Test-CA" + q) == 0 &&
         runCommand("openssl req" + ec + " -keyout " + out.serverKey + " -out " + dir + "/server.csr -subj /CN=localhost" + q) == 0 &&
         runCommand("openssl x509 -req -in " + dir + "/server.csr -CA " + out.caFile + " -CAkey " + dir +
                    "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/server.ext -out " + out.serverCert + q) == 0 &&
         runCommand("openssl req -x509" + ec + " -keyout " + out.strangerKey + " -out " + out.strangerCert +
                    " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1" + q) == 0;
}

}  // namespace quillon::core::test
