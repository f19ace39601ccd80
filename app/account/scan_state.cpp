/*
 * Reduces camera frames, picked files and desktop screenshots to at most one accepted text. Each
 * source is decoded to text that ends in offer, which sets _done and emits finished; from then on
 * the scanning methods return before doing any work. Stills that fail leave a message in _error,
 * while frames fail silently because the next one may succeed.
 */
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
  // Set before the signals go out, so a slot that calls offer again gets false and finished is not
  // emitted twice.
  _done = true;
  _error.clear();
  Q_EMIT changed();
  Q_EMIT finished(text);
  return true;
}

// Leaves the page open, so a later picture or frame can still succeed; offer then clears the
// message.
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
  // 8192 × 8192 is exactly the limit and passes. The width is widened first because the product of
  // two int sides can overflow.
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
  // A new QImage is uninitialised, and screens of unequal size leave gaps that no screenshot
  // covers.
  picture.fill(Qt::white);
  QPainter painter(&picture);
  for (QScreen* s : screens) {
    const QPixmap shot = s->grabWindow(0);
    // Desktop positions can be negative: screens at x = -1920 and 0 are drawn at 0 and 1920.
    painter.drawPixmap(s->geometry().topLeft() - all.topLeft(), shot);
  }
  return picture;
}

void ScanState::setVideoSink(QVideoSink* sink) {
  if (_sink == sink) return;
  if (_sink) disconnect(_sink, nullptr, this, nullptr);
  _sink = sink;
  if (_sink) connect(_sink, &QVideoSink::videoFrameChanged, this, &ScanState::scanFrame);
  Q_EMIT changed();
}

void ScanState::scanFrame(const QVideoFrame& frame) {
  // A camera gives 30 frames a second; every fifth is plenty to find a code held up to it,
  // and keeps the decoding off most of the event loop's time.
  if (_done || !frame.isValid() || _frames++ % 5 != 0) return;
  // map() is not const; copying a QVideoFrame shares its buffer rather than the pixels.
  QVideoFrame mapped = frame;
  if (!mapped.map(QVideoFrame::ReadOnly)) return;
  // Read in the camera's own format: the brightness is all a QR code needs.
  std::optional<QString> text;
  const int w = mapped.width();
  const int h = mapped.height();
  switch (mapped.pixelFormat()) {
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YUV422P:
    case QVideoFrameFormat::Format_YV12:
    case QVideoFrameFormat::Format_IMC1:
    case QVideoFrameFormat::Format_IMC2:
    case QVideoFrameFormat::Format_IMC3:
    case QVideoFrameFormat::Format_IMC4:
    case QVideoFrameFormat::Format_Y8:
      // These formats start with a full-size plane of one brightness byte per pixel, so the colour
      // data is left unread.
      text = decodeQrLuma(mapped.bits(0), w, h, mapped.bytesPerLine(0));
      break;
    case QVideoFrameFormat::Format_YUYV:
      text = decodeQrLuma(mapped.bits(0), w, h, mapped.bytesPerLine(0), 2);
      break;
    case QVideoFrameFormat::Format_UYVY:
      // Bytes run U Y V Y, so brightness sits at offsets 1, 3, 5; in YUYV it starts at 0.
      text = decodeQrLuma(mapped.bits(0) + 1, w, h, mapped.bytesPerLine(0), 2);
      break;
    default: {
      const QImage::Format format = QVideoFrameFormat::imageFormatFromPixelFormat(mapped.pixelFormat());
      if (format != QImage::Format_Invalid)
        text = decodeQr(QImage(mapped.bits(0), w, h, mapped.bytesPerLine(0), format));
    }
  }
  // The decoders read the mapped memory directly, so this must come after them.
  mapped.unmap();
  if (text) offer(*text);
}

bool ScanState::scanScreen() {
  if (_done) return false;
  return scanImage(screenshot());
}

}  // namespace quillon
