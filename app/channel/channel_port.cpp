/*
 * Adapts the Ui end of a MethodChannel to MethodPort: outgoing calls pass straight through, and an
 * incoming call is answered once the handler's future completes.
 */
#include "app/channel/channel_port.h"

namespace quillon {

namespace {
// Waits for the handler's outcome and answers the call with it.
async::Future<void> answer(async::Future<QVariant> outcome, MethodResult result) {
  try {
    QVariant value = co_await outcome;
    result.success(std::move(value));
  } catch (const PlatformError& error) {
    result.error(error.code(), error.message());
  } catch (const AppError& error) {
    result.error(QStringLiteral("error"), error.message());
  } catch (const std::exception& error) {
    result.error(QStringLiteral("error"), QString::fromUtf8(error.what()));
  }
}
}  // namespace

ChannelPort::ChannelPort(Messenger& messenger, QString name) : _channel(messenger, std::move(name), ChannelSide::Ui) {}

async::Future<QVariant> ChannelPort::invoke(QString method, QVariant argument) {
  return _channel.invokeMethod(std::move(method), std::move(argument));
}

void ChannelPort::setHandler(Handler handler) {
  // Wrapped in the lambda below, an empty handler would count as present, and calls would no
  // longer fail as unserved.
  if (!handler) {
    _channel.setMethodCallHandler(nullptr);
    return;
  }
  _channel.setMethodCallHandler([handler = std::move(handler)](const MethodCall& call, MethodResult result) {
    answer(handler(call.method, call.argument), std::move(result));
  });
}

}  // namespace quillon
