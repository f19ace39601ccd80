#pragma once
// The shell's only window: a Qt Quick view of the app's root item, 1280 × 720 logical pixels at
// (10, 10), titled "Quillon". It becomes visible with the first frame the app drew (a Qt Quick window
// that is not mapped does not render, so it is mapped fully transparent until then); closing it
// hides it to the tray, or minimises it when there is no tray, and never destroys it.

#include <QQuickView>
#include <memory>

#include "app/channel/method_channel.h"
#include "app/links/link_stream.h"
#include "shell/tray.h"
#include "shell/tray_channel.h"

namespace quillon::shell {

class MainWindow : public QQuickView {
  Q_OBJECT

 public:
  MainWindow(Messenger& messenger, LinkStream& links);
  ~MainWindow() override;

  // Loads the app's root item, opens the tray channel and adds the tray icon; false, with the
  // reasons on standard error, when the user interface cannot be created.
  bool create();
  // Tray item "Открыть Quillon" and a repeated start: shown, restored and in front.
  void open();
  bool hiddenToTray() const { return _hiddenToTray; }
  // Exists once create() succeeded.
  Tray& tray() { return *_tray; }

 Q_SIGNALS:
  void exitRequested();

 protected:
  bool event(QEvent* event) override;

 private:
  void closeToTray();
  void firstFrame();

  Messenger& _messenger;
  LinkStream& _links;
  std::unique_ptr<Tray> _tray;
  std::unique_ptr<TrayChannel> _trayChannel;
  bool _hiddenToTray = false;
  bool _drawn = false;
};

}  // namespace quillon::shell
