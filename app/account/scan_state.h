#pragma once
// The scan page: the first QR code with text closes it with that text, once. Codes come from
// the camera's frames, from an image file the user picks, or from a screenshot of all screens
// (a code shown by another program on this desktop).

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QVideoFrame>
#include <QVideoSink>
#include <QString>
#include <QUrl>
#include <optional>

namespace quillon {

class ScanState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool done READ done NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // The camera view's sink: its frames are read for a code while the page is open.
  Q_PROPERTY(QVideoSink* videoSink READ videoSink WRITE setVideoSink NOTIFY changed)

 public:
  using QObject::QObject;

  // A detection: the first text closes the page; later ones and empty ones are ignored.
  Q_INVOKABLE bool offer(const QString& text);
  Q_INVOKABLE bool scanImage(const QImage& image);
  Q_INVOKABLE bool scanFile(const QUrl& file);
  Q_INVOKABLE bool scanScreen();

  // One camera frame; decoding errors and frames without a code are ignored.
  void scanFrame(const QVideoFrame& frame);
  QVideoSink* videoSink() const { return _sink; }
  void setVideoSink(QVideoSink* sink);

  bool done() const { return _done; }
  const QString& error() const { return _error; }

  // Every screen of the desktop side by side, as one picture.
  static QImage screenshot();

 Q_SIGNALS:
  void changed();
  void finished(QString text);

 private:
  void fail(QString text);

  bool _done = false;
  QString _error;
  QPointer<QVideoSink> _sink;
  int _frames = 0;
};

}  // namespace quillon
