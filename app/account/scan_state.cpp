#include "app/account/scan_state.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QScreen>

#include "app/account/qr_image.h"

namespace quillon {

namespace {

// Pictures larger than this are not decoded: a chosen file must not take the app's memory.
constexpr qint64 kMaxPixels = qint64(64) * 1024 * 1024;

}  // namespace

bool ScanState::offer(const QString& text) {
  if (_done || text.isEmpty()) return false;
  _done = true;
  _error.clear();
  Q_EMIT changed();
  Q_EMIT finished(text);
  return true;
}

void ScanState::fail(QString text) {
  if (_done) return;
  _error = std::move(text);
  Q_EMIT changed();
}

bool ScanState::scanImage(const QImage& image) {
  if (_done) return false;
  const std::optional<QString> text = decodeQr(image);
  if (!text) {
    fail(QStringLiteral("QR-код не найден"));
    return false;
  }
  return offer(*text);
}

bool ScanState::scanFile(const QUrl& file) {
  if (_done) return false;
  QImageReader reader(file.isLocalFile() ? file.toLocalFile() : file.toString());
  const QSize size = reader.size();
  if (size.isValid() && qint64(size.width()) * size.height() > kMaxPixels) {
    fail(QStringLiteral("Изображение слишком большое"));
    return false;
  }
  QImage image = reader.read();
  if (image.isNull()) {
    fail(QStringLiteral("Не удалось открыть изображение"));
    return false;
  }
  return scanImage(image);
}

QImage ScanState::screenshot() {
  const QList<QScreen*> screens = QGuiApplication::screens();
  QRect all;
  for (QScreen* s : screens) all = all.united(s->geometry());
  if (all.isEmpty()) return {};
  QImage picture(all.size(), QImage::Format_RGB32);
  picture.fill(Qt::white);
  QPainter painter(&picture);
  for (QScreen* s : screens) {
    const QPixmap shot = s->grabWindow(0);
    painter.drawPixmap(s->geometry().topLeft() - all.topLeft(), shot);
  }
  return picture;
}

bool ScanState::scanScreen() {
  if (_done) return false;
  return scanImage(screenshot());
}

}  // namespace quillon
