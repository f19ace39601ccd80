// The tray mirror: the shell's tray menu follows the controller's state through "update",
// and the menu's commands come back here, one at a time.

#include "app/errors/errors.h"
#include "app/home/home_controller.h"
#include "app/vpn/native_vpn.h"

namespace quillon {

async::Future<void> HomeController::updateTray() {
  if (!_mounted || !_ready || !_env.desktop || !_env.tray || _trayAvailable == false) return async::ready();
  return _updateTray();
}

async::Future<void> HomeController::_updateTray() {
  const QVariantMap state = trayState();
  if (_lastTrayState == state) co_return;
  _lastTrayState = state;
  try {
    const async::Future<QVariant> sent = _env.tray->invoke(QStringLiteral("update"), state);
    co_await sent;
    if (!_trayAvailable) {
      _trayAvailable = true;
      rebuild();
    }
  } catch (const MissingHandlerError&) {
    _trayAvailable = false;
    rebuild();
  } catch (const PlatformError&) {
    // Sent again next time, even when the state has not changed meanwhile.
    if (_lastTrayState == state) _lastTrayState.reset();
  }
}

async::Future<QVariant> HomeController::handleTrayCommand(QString method) {
  if (!_mounted || !_ready || _busy || _trayCommandRunning) return async::ready(QVariant());
  _trayCommandRunning = true;
  rebuild();
  return _trayCommand(std::move(method));
}

async::Future<QVariant> HomeController::_trayCommand(QString method) {
  {
    const async::Future<void> mirrored = updateTray();
    co_await mirrored;
  }
  std::exception_ptr failure;
  try {
    if (method == u"startVless" || method == u"stopVless") {
      const bool start = method == u"startVless";
      const async::Future<void> done = guard([this, start]() -> async::Future<void> {
        return [](HomeController* self, bool wanted) -> async::Future<void> {
          const async::Future<Json> read = NativeVpn::status();
          const Json m = co_await read;
          const QString state = textMember(m, "state").value_or(QString());
          const bool running =
              state == u"connected" || state == u"connecting" || state == u"reconnecting" || state == u"blocked";
          if (running != wanted && (!wanted || self->_dataConsent)) {
            const async::Future<void> toggled = self->toggle(wanted);
            co_await toggled;
          }
        }(this, start);
      });
      co_await done;
    }
    // "startWireGuard" and "stopWireGuard" belong to the WireGuard page, which is not here.
  } catch (...) {
    failure = std::current_exception();
  }
  _trayCommandRunning = false;
  rebuild();
  {
    const async::Future<void> polled = pollStatus();
    co_await polled;
    const async::Future<void> mirrored = updateTray();
    co_await mirrored;
  }
  if (failure) std::rethrow_exception(failure);
  co_return QVariant();
}

}  // namespace quillon
