/*
 * Cuts a written byte stream into a sequence of bounded HTTP requests. writeSome appends to
 * pending_ and wakes the send coroutine, which takes the whole buffer as one body, has post()
 * carry it to a 200 answer, and loops. Timers stand in for condition variables: a waiter sleeps on
 * one, wake() cancels it, and the waiter tests error_, ending_, idle_ and pending_ again. No lock
 * guards these fields, so they rely on one executor running everything in turn.
 */
#include "core/transport/xhttp/packet_uplink.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillon::core::xhttp {

namespace {
// A cancelled wait hands back its error code in a tuple instead of throwing, so being woken is an
// ordinary return.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
}

PacketUplink::PacketUplink(asio::any_io_executor executor, RequesterPtr requester, Options options, CancelScopePtr scope)
    : executor_(executor),
      requester_(std::move(requester)),
      options_(std::move(options)),
      scope_(std::move(scope)),
      dataReady_(executor),
      spaceFree_(executor),
      paced_(executor),
      settled_(executor) {
  // With a limit of 0 an empty buffer would already count as full and writeSome would wait
  // forever.
  if (options_.maxPostBytes == 0) options_.maxPostBytes = 1;
}

void PacketUplink::start(std::function<void(const Error&)> failed) {
  failed_ = std::move(failed);
  // The coroutine holds its own reference, so the object outlives the session until send()
  // returns.
  auto self = std::static_pointer_cast<PacketUplink>(shared_from_this());
  asio::co_spawn(executor_, send(self), asio::detached);
}

asio::awaitable<void> PacketUplink::sleep(asio::steady_timer& t) {
  // This expiry is never reached, so only a cancel ends the wait; callers loop because waking does
  // not prove their condition holds.
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(nothrow);
}

asio::awaitable<IoResult> PacketUplink::readSome(asio::mutable_buffer) {
  co_return IoResult{asio::error::operation_not_supported, 0};
}

// Success means buffered, not sent. With maxPostBytes 1000 and 900 bytes pending, a 300 byte
// buffer yields n = 100 and the caller must offer the rest again. This cap is what lets send()
// take the whole buffer as one post.
asio::awaitable<IoResult> PacketUplink::writeSome(asio::const_buffer buffer) {
  while (!error_ && !ending_ && pending_.size() >= options_.maxPostBytes) co_await sleep(spaceFree_);
  if (error_) co_return IoResult{error_, 0};
  if (ending_) co_return IoResult{asio::error::shut_down, 0};
  std::size_t n = std::min(buffer.size(), options_.maxPostBytes - pending_.size());
  auto* p = static_cast<const unsigned char*>(buffer.data());
  pending_.insert(pending_.end(), p, p + n);
  wake(dataReady_);
  co_return IoResult{{}, n};
}

asio::awaitable<error_code> PacketUplink::shutdownWrite() {
  ending_ = true;
  wake(dataReady_);
  while (!error_ && !(pending_.empty() && idle_)) co_await sleep(spaceFree_);
  // send() records shut_down once all is posted, so here that code means success.
  co_return error_ == asio::error::shut_down ? error_code{} : error_;
}

asio::awaitable<error_code> PacketUplink::settle() {
  while (!error_ && !(idle_ && pending_.empty())) co_await sleep(settled_);
  // A finished or closed uplink is an orderly end; other errors are reported as a failed upload.
  bool failed = error_ && error_ != asio::error::shut_down && error_ != asio::error::operation_aborted;
  co_return failed ? error_ : error_code{};
}

void PacketUplink::wakeAll() {
  wake(dataReady_);
  wake(spaceFree_);
  wake(paced_);
  wake(settled_);
}

// The first error wins: after close() has set operation_aborted, a post that then breaks cannot
// turn it into connection_reset.
void PacketUplink::fail(error_code ec) {
  if (!error_) error_ = ec;
  wakeAll();
}

void PacketUplink::close() {
  // The captured reference keeps the object alive until the handler has run on the executor.
  asio::dispatch(executor_, [self = std::static_pointer_cast<PacketUplink>(shared_from_this())] {
    self->fail(asio::error::operation_aborted);
  });
}

asio::awaitable<void> PacketUplink::send(std::shared_ptr<PacketUplink> self) {
  std::uint64_t seq = 0;
  // The minimum time point marks that no post has started yet, so the first one goes out without a
  // gap.
  auto lastStart = std::chrono::steady_clock::time_point::min();
  for (;;) {
    while (!error_ && pending_.empty() && !ending_) co_await sleep(dataReady_);
    if (error_) break;
    if (pending_.empty()) {
      // Ended and everything went out.
      idle_ = true;
      fail(asio::error::shut_down);
      break;
    }
    // Bytes written during the gap join this post.
    auto due = lastStart + options_.minInterval;
    // The gap runs from start to start: at 30 ms, a post begun at 100 lets the next begin at 130,
    // and an answer that took 50 ms leaves nothing to wait for.
    if (lastStart != std::chrono::steady_clock::time_point::min() && std::chrono::steady_clock::now() < due) {
      paced_.expires_at(due);
      co_await paced_.async_wait(nothrow);
      if (error_) break;
    }
    lastStart = std::chrono::steady_clock::now();
    std::vector<unsigned char> body;
    // Swapping leaves pending_ empty, so writers can fill the next post while this one is in
    // flight. Nothing suspends before idle_ turns false, or settle() could see an empty buffer and
    // an idle sender with bytes still unsent.
    body.swap(pending_);
    idle_ = false;
    wake(spaceFree_);
    auto posted = co_await post(seq++, std::move(body));
    idle_ = true;
    wake(spaceFree_);
    wake(settled_);
    if (!posted) {
      // Read before fail(), this tells a post cut short by close() from a real failure; only the
      // latter reaches the callback.
      bool closing = error_ == asio::error::operation_aborted;
      fail(asio::error::connection_reset);
      if (!closing && failed_) failed_(posted.error());
      break;
    }
  }
  // The requester stays open: over HTTP/2 it also carries the download, which outlives the
  // end of the uplink. The session closes it.
}

asio::awaitable<Status> PacketUplink::post(std::uint64_t seq, std::vector<unsigned char> body) {
  RequestSpec spec = options_.request(seq, body.size());
  auto exchange = co_await requester_->open(std::move(spec), scope_);
  if (!exchange) co_return Error::wrap("xhttp upload", exchange.error());
  // The body is a by-value parameter, so it lives in the coroutine frame for as long as the write
  // needs it.
  auto w = co_await writeAll(**exchange, asio::buffer(body));
  if (w.ec) co_return Error("xhttp upload: " + w.ec.message());
  auto status = co_await (*exchange)->responseStatus();
  if (!status) co_return Error::wrap("xhttp upload", status.error());
  if (*status != 200) co_return Error("xhttp upload: server answered HTTP status " + std::to_string(*status));
  if (auto ec = co_await (*exchange)->finish()) co_return Error("xhttp upload: " + ec.message());
  co_return okStatus();
}

}  // namespace quillon::core::xhttp
