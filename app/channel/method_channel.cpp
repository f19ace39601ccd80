/*
 * Carries a call to the opposite end of a named channel and brings its one answer back as a
 * future. MethodChannel forwards to Messenger, which posts the call, looks up the handler by name
 * and side, and hands it a MethodResult that settles the caller's promise.
 */
#include "app/channel/method_channel.h"

namespace quillon {

// For an Error, value holds the details.
struct MethodResult::Reply {
  enum class Kind { Success, Error, NotImplemented } kind;
  QVariant value;
  QString code;
  QString message;
};

MethodResult::MethodResult(std::function<void(Reply)> deliver)
    : _deliver(std::make_shared<std::function<void(Reply)>>(std::move(deliver))) {}

void MethodResult::success(QVariant value) {
  if (!*_deliver) return;
  // Emptying the shared function before calling it marks every copy as answered, so even an answer
  // given from inside deliver is ignored.
  auto deliver = std::exchange(*_deliver, nullptr);
  deliver(Reply{Reply::Kind::Success, std::move(value), {}, {}});
}

void MethodResult::error(QString code, QString message, QVariant details) {
  if (!*_deliver) return;
  auto deliver = std::exchange(*_deliver, nullptr);
  deliver(Reply{Reply::Kind::Error, std::move(details), std::move(code), std::move(message)});
}

void MethodResult::notImplemented() {
  if (!*_deliver) return;
  auto deliver = std::exchange(*_deliver, nullptr);
  deliver(Reply{Reply::Kind::NotImplemented, {}, {}, {}});
}

void Messenger::setHandler(const QString& channel, ChannelSide side, Handler handler) {
  if (handler)
    (*_handlers)[{channel, side}] = std::move(handler);
  else
    _handlers->erase({channel, side});
}

bool Messenger::hasHandler(const QString& channel, ChannelSide side) const {
  return _handlers->count({channel, side}) != 0;
}

async::Future<QVariant> Messenger::invoke(const QString& channel, ChannelSide from, MethodCall call) {
  const ChannelSide to = from == ChannelSide::Shell ? ChannelSide::Ui : ChannelSide::Shell;
  async::Promise<QVariant> answer;
  // The handler is looked up when the call is delivered: one removed in between is unserved.
  std::weak_ptr<std::map<std::pair<QString, ChannelSide>, Handler>> handlers = _handlers;
  async::post([handlers, channel, to, call = std::move(call), answer]() mutable {
    // The table is gone if the Messenger was destroyed before delivery; the call then fails as
    // unserved.
    auto table = handlers.lock();
    // The empty iterator only gives both branches one type; the !table test keeps it from being
    // compared.
    auto found = table ? table->find({channel, to}) : decltype(table->end()){};
    if (!table || found == table->end()) {
      answer.fail(MissingHandlerError(channel));
      return;
    }
    // A copy: the handler may replace itself while it runs.
    Handler handler = found->second;
    // The handler may keep the MethodResult and answer later, but it must answer: dropping it
    // leaves the caller's future pending.
    handler(call, MethodResult([answer, channel](MethodResult::Reply reply) mutable {
              switch (reply.kind) {
                case MethodResult::Reply::Kind::Success:
                  answer.resolve(std::move(reply.value));
                  break;
                // Only code and message reach the caller; the details are not passed on.
                case MethodResult::Reply::Kind::Error:
                  answer.fail(PlatformError(reply.code, reply.message));
                  break;
                case MethodResult::Reply::Kind::NotImplemented:
                  answer.fail(MissingHandlerError(channel));
                  break;
              }
            }));
  });
  return answer.future();
}

MethodChannel::MethodChannel(Messenger& messenger, QString name, ChannelSide side)
    : _messenger(messenger), _name(std::move(name)), _side(side) {}

// The Messenger is held by reference and must outlive this end. Handlers are keyed by name and
// side, so a second end with the same pair would lose its handler here too.
MethodChannel::~MethodChannel() { _messenger.setHandler(_name, _side, nullptr); }

void MethodChannel::setMethodCallHandler(Messenger::Handler handler) {
  _messenger.setHandler(_name, _side, std::move(handler));
}

async::Future<QVariant> MethodChannel::invokeMethod(QString method, QVariant argument) {
  return _messenger.invoke(_name, _side, MethodCall{std::move(method), std::move(argument)});
}

}  // namespace quillon
