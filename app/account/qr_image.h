#pragma once
// QR codes drawn by the app (libqrencode) and read back from pictures (ZXing-cpp): the TV
// sign-in code on screen, and the scan page's images and screenshots.

#include <QImage>
#include <QQuickImageProvider>
#include <QString>
#include <optional>

namespace quillon {

// The QR code of text, black on white with the standard four-module margin, as a square
// of side pixels (at least one pixel per module); a null image when text cannot be encoded.
QImage qrImage(const QString& text, int side);

// "image://qr/<percent-encoded text>": the code drawn at the requested size (240 by default).
class QrImageProvider : public QQuickImageProvider {
 public:
  QrImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// The text of the first QR code in image; none when there is none, or when it holds bytes
// that are not text (a binary code answers nothing rather than mangled characters).
std::optional<QString> decodeQr(const QImage& image);
// The same from 8-bit brightness values (a camera frame's luma plane): width × height samples,
// rowStride bytes from row to row, pixelStride from sample to sample.
std::optional<QString> decodeQrLuma(const uchar* luma, int width, int height, int rowStride, int pixelStride = 1);

}  // namespace quillon
