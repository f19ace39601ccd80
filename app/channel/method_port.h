#pragma once
// A caller's view of a platform method channel (the shell's tray channel, the
// optional "online.quillon/vpn" channel): calls out, and a handler for calls coming in. A
// channel nobody serves fails with MissingHandlerError, which callers tell apart from a
// PlatformError answered by the other side.

#include <QString>
#include <QVariant>
#include <functional>

#include "app/async/future.h"
#include "app/channel/method_channel.h"
#include "app/errors/errors.h"

namespace quillon {

class MethodPort {
 public:
  using Handler = std::function<async::Future<QVariant>(QString method, QVariant argument)>;
  virtual ~MethodPort() = default;
  virtual async::Future<QVariant> invoke(QString method, QVariant argument) = 0;
  // Calls from the other side; an empty handler uninstalls.
  virtual void setHandler(Handler handler) = 0;
};

}  // namespace quillon
