#pragma once
// Method channels between the desktop shell and the user interface, inside one process: a
// method name plus one argument of the standard value types (null, bool, integers, reals,
// texts, lists, maps as QVariant), answered once with a value, an error or "not implemented".
//
// A caller must tell "nobody serves this" from "it was served and failed": the tray mirror
// stops trying for good after the first, and retries after the second. So a call fails with
// MissingHandlerError when the other side has no handler or answers "not implemented", and
// with PlatformError (code and message) when the handler reports an error.

#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "app/async/future.h"
#include "app/errors/errors.h"

namespace quillon {

// Nobody serves the call: no handler on the other side, or it answered "not implemented".
class MissingHandlerError : public PlatformError {
 public:
  explicit MissingHandlerError(QString channel)
      : PlatformError(QStringLiteral("missing_handler"), QStringLiteral("No handler for ") + channel) {}
};

struct MethodCall {
  QString method;
  QVariant argument;
};

// The one answer of a handler to one call. Copies share it; the first answer wins.
class MethodResult {
 public:
  void success(QVariant value = QVariant());
  void error(QString code, QString message = QString(), QVariant details = QVariant());
  void notImplemented();

 private:
  friend class Messenger;
  struct Reply;
  explicit MethodResult(std::function<void(Reply)> deliver);
  std::shared_ptr<std::function<void(Reply)>> _deliver;
};

// Which end of a channel a party holds.
enum class ChannelSide { Shell, Ui };

// Carries calls between the two ends of every channel, by name. Calls are delivered on the
// event loop after the present event, never inside invoke, as across a real process edge.
class Messenger {
 public:
  using Handler = std::function<void(const MethodCall& call, MethodResult result)>;

  Messenger() = default;
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  void setHandler(const QString& channel, ChannelSide side, Handler handler);
  bool hasHandler(const QString& channel, ChannelSide side) const;
  // Delivers the call to the end opposite to `from`.
  async::Future<QVariant> invoke(const QString& channel, ChannelSide from, MethodCall call);

 private:
  std::shared_ptr<std::map<std::pair<QString, ChannelSide>, Handler>> _handlers =
      std::make_shared<std::map<std::pair<QString, ChannelSide>, Handler>>();
};

// One party's end of a named channel. Its handler is removed when the end is destroyed, so a
// call that arrives afterwards fails as unserved instead of reaching a dead object.
class MethodChannel {
 public:
  MethodChannel(Messenger& messenger, QString name, ChannelSide side);
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const QString& name() const { return _name; }
  // An empty handler leaves the channel unserved on this side.
  void setMethodCallHandler(Messenger::Handler handler);
  async::Future<QVariant> invokeMethod(QString method, QVariant argument = QVariant());

 private:
  Messenger& _messenger;
  QString _name;
  ChannelSide _side;
};

}  // namespace quillon
