#pragma once
// Certificates made for one test run with the openssl tool: a test CA and a server
// certificate for 127.0.0.1 and localhost signed by it, plus one signed by nobody trusted.

#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

namespace quillon::testing {

struct TestCertificates {
  QSslCertificate ca;
  QSslCertificate server;
  QSslKey serverKey;
  QSslCertificate untrusted;  // self-signed, same names
  QSslKey untrustedKey;
};

// Made once per process; throws std::runtime_error when openssl fails.
const TestCertificates& testCertificates();

// Adds the test CA to the roots every new TLS connection of this process trusts.
void trustTestCa();

}  // namespace quillon::testing
