/*
 * Joins the tray and the user interface over one method channel. An accepted update changes the
 * tray's state and tooltip at once, while the menu takes it up when it next opens. A chosen
 * command travels the other way as the method name of a call.
 */
#include "shell/tray_channel.h"

namespace quillon::shell {

TrayChannel::TrayChannel(Messenger& messenger, Tray& tray)
    : _channel(messenger, QString::fromLatin1(kTrayChannel), ChannelSide::Shell), _tray(tray) {
  _channel.setMethodCallHandler([this](const MethodCall& call, MethodResult result) { handle(call, result); });
  _chosen = QObject::connect(&tray, &Tray::commandChosen, [this](const QString& command) { send(command); });
}

// The lambda holds this and the connection names no receiver object, so it must be cut before the
// channel goes.
TrayChannel::~TrayChannel() { QObject::disconnect(_chosen); }

void TrayChannel::handle(const MethodCall& call, MethodResult result) {
  if (call.method != QLatin1String("update")) {
    result.notImplemented();
    return;
  }
  // A rejected argument leaves the state alone, so the tooltip needs no refresh.
  if (!_tray.state().applyUpdate(call.argument)) {
    result.error(QStringLiteral("invalid_tray_state"));
    return;
  }
  _tray.refreshTooltip();
  result.success();
}

void TrayChannel::send(const QString& command) {
  if (command.isEmpty()) return;
  // The user interface may have no handler or fail: the menu has nothing to do about it.
  auto sent = _channel.invokeMethod(command);
  sent.then([](const async::Future<QVariant>&) {});
}

}  // namespace quillon::shell
