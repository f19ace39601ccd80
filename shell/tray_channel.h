#pragma once
// The shell's end of the tray channel "online.quillon/tray": "update" from the user interface
// redraws the tray's state; a chosen VLESS or WireGuard item goes back as a call named by its
// command, with a null argument and no answer awaited.

#include "app/channel/method_channel.h"
#include "shell/tray.h"

namespace quillon::shell {

inline constexpr const char* kTrayChannel = "online.quillon/tray";

class TrayChannel {
 public:
  TrayChannel(Messenger& messenger, Tray& tray);
  ~TrayChannel();
  TrayChannel(const TrayChannel&) = delete;
  TrayChannel& operator=(const TrayChannel&) = delete;

  // What the handler answers; the channel installs it.
  void handle(const MethodCall& call, MethodResult result);
  void send(const QString& command);

 private:
  MethodChannel _channel;
  Tray& _tray;
  QMetaObject::Connection _chosen;
};

}  // namespace quillon::shell
