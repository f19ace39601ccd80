/*
 * Makes the test certificates by running the openssl command in a temporary directory and loading
 * the PEM files it leaves there. The first call of testCertificates() does the work and later
 * calls share the result, also used by trustTestCa(). The CA has to be made first, since its key
 * signs the server certificate.
 */
#include "test_certificates.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <stdexcept>

namespace quillon::testing {

namespace {

// Blocks for up to 30 seconds. A tool that cannot be started also ends in the exception, and
// merging the channels puts its error output into the message.
void run(const QString& dir, const QStringList& arguments) {
  QProcess openssl;
  openssl.setWorkingDirectory(dir);
  openssl.setProcessChannelMode(QProcess::MergedChannels);
  openssl.start(QStringLiteral("openssl"), arguments);
  if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
    throw std::runtime_error("openssl failed: " + openssl.readAll().toStdString());
}

QByteArray contents(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("missing " + path.toStdString());
  return f.readAll();
}

TestCertificates make() {
  // Static, so the directory and its files are removed at process exit and not when make()
  // returns.
  static QTemporaryDir dir;
  const QString d = dir.path();
  QFile ext(d + QStringLiteral("/server.ext"));
  ext.open(QIODevice::WriteOnly);
  // The address in subjectAltName must match the one clients connect to, or the host name check
  // fails.
  ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
  // Closing flushes the text before openssl reads the file.
  ext.close();
  const QString ec = QStringLiteral("ec");
  run(d, {"req", "-x509", "-newkey", ec, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key",
          "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quillon Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
          "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run(d, {"req", "-newkey", ec, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out",
          "server.csr", "-subj", "/CN=127.0.0.1"});
  run(d, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
          "server.pem", "-days", "2", "-extfile", "server.ext"});
  // Carries the same names as the server certificate, so a client's refusal comes from the missing
  // trust and not from a name mismatch.
  run(d, {"req", "-x509", "-newkey", ec, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "other.key",
          "-out", "other.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
          "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  TestCertificates c;
  c.ca = QSslCertificate(contents(d + "/ca.pem"));
  c.server = QSslCertificate(contents(d + "/server.pem"));
  c.serverKey = QSslKey(contents(d + "/server.key"), QSsl::Ec);
  c.untrusted = QSslCertificate(contents(d + "/other.pem"));
  c.untrustedKey = QSslKey(contents(d + "/other.key"), QSsl::Ec);
  if (c.ca.isNull() || c.server.isNull() || c.serverKey.isNull() || c.untrusted.isNull())
    throw std::runtime_error("test certificates unreadable");
  return c;
}

}  // namespace

const TestCertificates& testCertificates() {
  // If make() throws, nothing is stored and the next call tries again.
  static const TestCertificates certificates = make();
  return certificates;
}

void trustTestCa() {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.addCaCertificate(testCertificates().ca);
  // Sockets that already exist keep their own configuration, so call this before connecting.
  QSslConfiguration::setDefaultConfiguration(config);
}

}  // namespace quillon::testing
