/*
 * Converts between text and QR pictures in both directions. Drawing goes from the image provider
 * through qrImage, which encodes UTF-8 and paints whole-pixel modules; reading goes from decodeQr
 * through decodeQrLuma, which works on a plane of gray bytes. Failure is a null image when drawing
 * and an empty optional when reading.
 */
#include "app/account/qr_image.h"

#include <QPainter>
#include <QStringDecoder>
#include <QUrl>
#include <ZXing/ReadBarcode.h>
#include <memory>
#include <qrencode.h>

namespace quillon {

namespace {

// Measured in modules: the blank border a QR code needs on each side to be found by readers.
constexpr int kMargin = 4;
constexpr int kDefaultSide = 240;
// The largest picture a QR code is drawn as: a request can not make the app allocate more.
constexpr int kMaxSide = 2048;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

QImage qrImage(const QString& text, int side) {
  const QByteArray bytes = text.toUtf8();
  // Version 0 lets the library pick the smallest size that fits; it returns null when the data
  // can't be encoded.
  std::unique_ptr<QRcode, QrFree> code(
      QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M));
  if (!code) return {};
  const int modules = code->width + 2 * kMargin;
  // At least one pixel per module, even if that exceeds kMaxSide; the inner max keeps the clamp's
  // bounds in order.
  side = std::clamp(side, modules, std::max(kMaxSide, modules));
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  // Whole pixels per module, centred: scaled modules with fractions blur under decoders.
  const int unit = side / modules;
  // For 21 modules at side 240: 29 with margins, unit 8, 232 pixels used, so 4 to centre plus 32
  // of margin gives 36. The lowest bit of a data byte marks a dark module.
  const int offset = (side - unit * modules) / 2 + kMargin * unit;
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1) painter.drawRect(offset + x * unit, offset + y * unit, unit, unit);
  return image;
}

QrImageProvider::QrImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage QrImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  // The picture is square, so the requested height is ignored.
  const int side = requestedSize.width() > 0 ? requestedSize.width() : kDefaultSide;
  QImage image = qrImage(QUrl::fromPercentEncoding(id.toUtf8()), side);
  if (size) *size = image.size();
  return image;
}

std::optional<QString> decodeQrLuma(const uchar* luma, int width, int height, int rowStride, int pixelStride) {
  if (!luma || width <= 0 || height <= 0) return std::nullopt;
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  hints.setTryRotate(true);
  const ZXing::ImageView view(luma, width, height, ZXing::ImageFormat::Lum, rowStride, pixelStride);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  if (!result.isValid()) return std::nullopt;
  if (result.contentType() != ZXing::ContentType::Text) return std::nullopt;
  const ZXing::ByteArray& bytes = result.bytes();
  const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  // Text that is not valid UTF-8 is not the text of a link or a configuration.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // Stateless decoding also reports a sequence cut off at the end as an error.
  const QString text = utf8.decode(raw);
  if (utf8.hasError() || text.isEmpty()) return std::nullopt;
  return text;
}

std::optional<QString> decodeQr(const QImage& picture) {
  if (picture.isNull()) return std::nullopt;
  const QImage gray = picture.convertToFormat(QImage::Format_Grayscale8);
  // Rows may be padded, so the stride is passed along with the width.
  return decodeQrLuma(gray.constBits(), gray.width(), gray.height(), int(gray.bytesPerLine()));
}

}  // namespace quillon
