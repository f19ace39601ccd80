// QR codes: what the app draws reads back as the same text, pictures without a code or with
// bytes that are not text answer nothing, and the scan page closes once.

#include <QBuffer>
#include <QPainter>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoSink>
#include <cstring>
#include <gtest/gtest.h>
#include <qrencode.h>

#include "app/account/qr_image.h"
#include "app/account/scan_state.h"
#include "wait.h"

namespace quillon {
namespace {

using testing::drain;
using testing::settle;
using testing::spinUntil;

TEST(Qr, DrawnCodesReadBackAsTheirText) {
  // Covers a plain address, text outside ASCII, a long text that needs a dense code, and line
  // breaks.
  const QString texts[] = {
      QStringLiteral("https://api.quillon.test/tv"),
      QStringLiteral("vless://0b9a5b3e-6f0e-4bd8-a7a2-3f5c7c1d2e10@vless.quillon.test:443?type=tcp&security=tls#Нидерланды"),
      QString(1500, u'x'),
      QStringLiteral("[Interface]\nPrivateKey = abc\n"),
  };
  for (const QString& text : texts) {
    // The size is a lower bound, so a dense code may come out larger than 240 pixels.
    const QImage image = qrImage(text, 240);
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 240);
    EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::white));  // the quiet zone
    EXPECT_EQ(decodeQr(image), text) << text.left(40).toStdString();
    // Also inside a larger picture, as on a screen.
    QImage screen(900, 700, QImage::Format_RGB32);
    screen.fill(QColor(11, 18, 32));
    // The temporary painter ends with this statement, so drawing is complete before the picture is
    // read. From (400, 200) there are 500 by 500 pixels left; a larger code would be clipped.
    QPainter(&screen).drawImage(400, 200, image);
    EXPECT_EQ(decodeQr(screen), text);
  }
}

TEST(Qr, PicturesWithoutTextAnswerNothing) {
  QImage blank(300, 300, QImage::Format_RGB32);
  blank.fill(Qt::white);
  EXPECT_FALSE(decodeQr(blank));
  EXPECT_FALSE(decodeQr(QImage()));
  // A code of bytes that are not UTF-8 text.
  const unsigned char bytes[] = {0xff, 0xfe, 0x00, 0x81, 0xc3, 0x28, 0x00, 0x10};
  // The length is passed explicitly because the data contains zero bytes, which would end a C
  // string. 0xff cannot occur in UTF-8, so the code is readable but its content is not text.
  QRcode* code = QRcode_encodeData(int(sizeof bytes), bytes, 0, QR_ECLEVEL_M);
  ASSERT_NE(code, nullptr);
  // Four white modules on each side form the quiet zone, with one pixel per module for now.
  QImage binary(code->width + 8, code->width + 8, QImage::Format_RGB32);
  binary.fill(Qt::white);
  // Only the lowest bit of a module's byte tells black from white; the other bits are masked off.
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1) binary.setPixelColor(x + 4, y + 4, Qt::black);
  QRcode_free(code);
  // Enlarged eight times so that the refusal comes from the bytes, not from a picture too small to
  // read.
  EXPECT_FALSE(decodeQr(binary.scaled(binary.width() * 8, binary.height() * 8)));
}

// An empty text is refused without closing the page. After the first accepted text everything is
// refused, whether it is the same text again or a code found in a picture.
TEST(Scan, FirstTextClosesThePageOnce) {
  ScanState scan;
  std::vector<QString> finished;
  QObject::connect(&scan, &ScanState::finished, [&](QString t) { finished.push_back(t); });
  EXPECT_FALSE(scan.offer(QString()));
  EXPECT_TRUE(scan.offer(QStringLiteral("first")));
  EXPECT_FALSE(scan.offer(QStringLiteral("first")));
  EXPECT_FALSE(scan.scanImage(qrImage(QStringLiteral("second"), 200)));
  EXPECT_EQ(finished, std::vector<QString>{QStringLiteral("first")});
}

// Camera frames as the view's sink delivers them: one in five is read, the first code closes.
TEST(Scan, CameraFrames) {
  ScanState scan;
  QVideoSink sink;
  scan.setVideoSink(&sink);
  std::vector<QString> finished;
  QObject::connect(&scan, &ScanState::finished, [&](QString t) { finished.push_back(t); });
  const auto frameOf = [](const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_RGBA8888);
    QVideoFrame frame(QVideoFrameFormat(image.size(), QVideoFrameFormat::Format_RGBA8888));
    EXPECT_TRUE(frame.map(QVideoFrame::WriteOnly));
    // Copied row by row because the frame may pad its rows, so its bytesPerLine can differ from
    // the image's width times 4.
    for (int y = 0; y < image.height(); ++y)
      std::memcpy(frame.bits(0) + y * frame.bytesPerLine(0), image.constScanLine(y), size_t(image.width()) * 4);
    frame.unmap();
    return frame;
  };
  QImage empty(320, 240, QImage::Format_RGB32);
  empty.fill(Qt::gray);
  QImage shown(320, 240, QImage::Format_RGB32);
  shown.fill(Qt::gray);
  QPainter(&shown).drawImage(60, 20, qrImage(QStringLiteral("wireguard://held-up"), 200));
  sink.setVideoFrame(frameOf(empty));
  EXPECT_TRUE(finished.empty());
  // Ten frames in a row contain two that are read at one in five, whatever the count before them.
  // The second finds the page already closed, so there is still one result.
  for (int i = 0; i < 10; ++i) sink.setVideoFrame(frameOf(shown));
  EXPECT_EQ(finished, std::vector<QString>{QStringLiteral("wireguard://held-up")});

  // A camera's own YUYV frames: brightness and colour bytes side by side.
  ScanState yuyv;
  std::vector<QString> read;
  QObject::connect(&yuyv, &ScanState::finished, [&](QString t) { read.push_back(t); });
  const QImage gray = shown.convertToFormat(QImage::Format_Grayscale8);
  QVideoFrame frame(QVideoFrameFormat(gray.size(), QVideoFrameFormat::Format_YUYV));
  ASSERT_TRUE(frame.map(QVideoFrame::WriteOnly));
  for (int y = 0; y < gray.height(); ++y)
    for (int x = 0; x < gray.width(); ++x) {
      // Each pixel takes two bytes, brightness first: pixel 5 of a row lies at bytes 10 and 11.
      // The value 128 in the second byte is neutral, which leaves the picture gray.
      frame.bits(0)[y * frame.bytesPerLine(0) + 2 * x] = gray.constScanLine(y)[x];
      frame.bits(0)[y * frame.bytesPerLine(0) + 2 * x + 1] = 128;
    }
  frame.unmap();
  // Handed over directly instead of through a sink, and this single frame is enough.
  yuyv.scanFrame(frame);
  EXPECT_EQ(read, std::vector<QString>{QStringLiteral("wireguard://held-up")});
}

TEST(Scan, ImageFiles) {
  QTemporaryDir dir;
  const QString png = dir.filePath(QStringLiteral("code.png"));
  const QString jpg = dir.filePath(QStringLiteral("code.jpg"));
  const QString text = QStringLiteral("quillon://connect/5b8e2c1a-7d34-4f6e-9a10-3c2b1d0e9f87");
  ASSERT_TRUE(qrImage(text, 300).save(png));
  // JPEG is lossy, so this also checks that a code survives compression at quality 80.
  ASSERT_TRUE(qrImage(text, 300).save(jpg, "JPG", 80));
  for (const QString& file : {png, jpg}) {
    // Each file needs its own page, because a successful scan closes it.
    ScanState scan;
    EXPECT_TRUE(scan.scanFile(QUrl::fromLocalFile(file))) << file.toStdString();
    EXPECT_TRUE(scan.done());
  }
  // The name promises a picture but the content is text, so opening fails on what the file holds.
  const QString notImage = dir.filePath(QStringLiteral("notes.png"));
  QFile f(notImage);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a picture");
  f.close();
  // One page goes through all three failures: none of them closes it, and the error text follows
  // the latest attempt, telling an unreadable file from a picture without a code.
  ScanState scan;
  EXPECT_FALSE(scan.scanFile(QUrl::fromLocalFile(notImage)));
  EXPECT_EQ(scan.error(), QStringLiteral("Не удалось открыть изображение"));
  EXPECT_FALSE(scan.scanFile(QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.png")))));
  QImage blank(100, 100, QImage::Format_RGB32);
  blank.fill(Qt::white);
  ASSERT_TRUE(blank.save(dir.filePath(QStringLiteral("blank.png"))));
  EXPECT_FALSE(scan.scanFile(QUrl::fromLocalFile(dir.filePath(QStringLiteral("blank.png")))));
  EXPECT_EQ(scan.error(), QStringLiteral("QR-код не найден"));
  EXPECT_FALSE(scan.done());
}

}  // namespace
}  // namespace quillon
