// quillon_qr_scan --screen | FILE: prints the text of the first QR code found with the scan
// page's own decoding; exits 1 when there is none.

#include <QGuiApplication>
#include <QUrl>
#include <cstdio>

#include "app/account/scan_state.h"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: quillon_qr_scan --screen | FILE\n");
    return 2;
  }
  quillon::ScanState scan;
  QString found;
  QObject::connect(&scan, &quillon::ScanState::finished, [&found](QString text) { found = text; });
  const bool ok = args[1] == u"--screen" ? scan.scanScreen() : scan.scanFile(QUrl::fromLocalFile(args[1]));
  if (!ok) {
    std::fprintf(stderr, "%s\n", scan.error().toUtf8().constData());
    return 1;
  }
  std::printf("%s\n", found.toUtf8().constData());
  return 0;
}
