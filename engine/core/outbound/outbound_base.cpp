#include "core/outbound/outbound_base.h"

namespace quillon::core {

Connection::Connection(CancelScopePtr scope, const Link& link) : scope_(std::move(scope)) {
  registrations_.push_back(scope_->onCancel([link] { link.close(); }));
}

Connection::~Connection() {
  // The connection is over: whatever it still holds is closed, without waiting for a cancel.
  scope_->cancel();
}

void Connection::own(StreamPtr stream) {
  registrations_.push_back(scope_->onCancel([stream = std::move(stream)] { stream->close(); }));
}

void Connection::own(PacketStreamPtr packets) {
  registrations_.push_back(scope_->onCancel([packets = std::move(packets)] { packets->close(); }));
}

Status OutboundBase::start() {
  if (closed_) return Error("outbound closed");
  return okStatus();
}

Status OutboundBase::close() {
  closed_ = true;
  scope_->cancel();
  return okStatus();
}

boost::asio::awaitable<void> OutboundBase::dispatch(Context context, Link link) {
  if (closed_ || !context.cancel) {
    link.established(Error("outbound closed"));
    link.close();
    co_return;
  }
  // Cancelled by the caller's context (a child of it) and by this outbound's close.
  auto scope = context.cancel->child();
  auto byOutbound = scope_->onCancel([weak = std::weak_ptr<CancelScope>(scope)] {
    if (auto s = weak.lock()) s->cancel();
  });
  Connection connection(scope, link);
  co_await serve(context, link, connection);
  link.close();
}

}  // namespace quillon::core
