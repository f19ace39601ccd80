/*
 * Runs requests over HTTP/1.1 connections, wrapping each in an H1Exchange. open takes the idle
 * connection when the request allows keep-alive, or else dials one, and sends the head; the
 * exchange's writes then send the body and its reads fetch the response. finish drains that
 * response and hands a reusable connection back through keep. idle_, open_ and closed_ are guarded
 * by mu_, which is not held across a co_await.
 */
#include "core/transport/xhttp/h1_requester.h"

#include <boost/asio/error.hpp>

namespace quillon::core::xhttp {

namespace {

class H1Exchange final : public Exchange {
 public:
  H1Exchange(std::shared_ptr<H1Connection> c, RequestBody body, std::weak_ptr<H1Requester> owner)
      : c_(std::move(c)), body_(body), owner_(std::move(owner)) {}

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
    if (!headRead_) {
      auto status = co_await responseStatus();
      // IoResult has room for an error code but no message, so a caller that wants the reason asks
      // responseStatus first.
      if (!status) co_return IoResult{asio::error::connection_reset, 0};
    }
    co_return co_await c_->readBody(buffer);
  }

  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
    if (ended_) co_return IoResult{asio::error::shut_down, 0};
    if (body_ != RequestBody::chunked) {
      std::string_view bytes(static_cast<const char*>(buffer.data()), buffer.size());
      auto ec = co_await c_->send(bytes);
      co_return IoResult{ec, ec ? 0 : buffer.size()};
    }
    // An empty write must not be framed, because a chunk of size 0 would end the body.
    if (buffer.size() == 0) co_return IoResult{};
    // One write per chunk: its size line, the data and its end travel together.
    framed_ = chunkHead(buffer.size());
    framed_.append(static_cast<const char*>(buffer.data()), buffer.size());
    framed_ += kChunkTail;
    std::string_view framed = framed_;
    auto ec = co_await c_->send(framed);
    // The count covers the caller's bytes alone: "hello" goes out as 10 bytes with its framing,
    // and 5 is returned.
    co_return IoResult{ec, ec ? 0 : buffer.size()};
  }

  asio::awaitable<error_code> shutdownWrite() override {
    if (ended_) co_return error_code{};
    ended_ = true;
    if (body_ != RequestBody::chunked) co_return error_code{};
    co_return co_await c_->send(kLastChunk);
  }

  void close() override { c_->close(); }

  asio::awaitable<Result<int>> responseStatus() override {
    if (headRead_) co_return status_;
    auto head = co_await c_->readHead();
    if (!head) co_return head.error();
    headRead_ = true;
    status_ = head->status;
    co_return status_;
  }

  asio::awaitable<error_code> finish() override {
    if (!headRead_) {
      auto status = co_await responseStatus();
      if (!status) co_return asio::error::connection_reset;
    }
    auto ec = co_await c_->skipBody();
    if (ec) co_return ec;
    // reusable() holds only after skipBody has ended the body, so the order matters. If the
    // requester is already gone, the connection is not kept.
    if (auto owner = owner_.lock(); owner && c_->reusable()) owner->keep(c_);
    co_return error_code{};
  }

 private:
  std::shared_ptr<H1Connection> c_;
  RequestBody body_;
  std::weak_ptr<H1Requester> owner_;
  std::string framed_;
  bool ended_ = false;
  bool headRead_ = false;
  int status_ = 0;
};

}  // namespace

asio::awaitable<Result<ExchangePtr>> H1Requester::open(RequestSpec spec, CancelScopePtr scope) {
  std::shared_ptr<H1Connection> c;
  {
    std::lock_guard hold(mu_);
    if (closed_) co_return Error("xhttp session closed");
    // Taking the idle connection out under the lock keeps two concurrent opens from sharing it.
    if (spec.keepAlive) c = std::exchange(idle_, nullptr);
  }
  if (!c) {
    auto stream = co_await opener_(scope);
    if (!stream) co_return stream.error();
    c = std::make_shared<H1Connection>(*stream);
    std::lock_guard hold(mu_);
    std::erase_if(open_, [](const auto& w) { return w.expired(); });
    open_.push_back(c);
    // close() may have run during the dial, when this connection was not yet in open_, so closed_
    // is tested again under the lock that adds it.
    if (closed_) {
      c->close();
      co_return Error("xhttp session closed");
    }
  }
  H1Request request{spec.method, spec.path, host_, std::move(spec.headers), spec.body, spec.contentLength, spec.keepAlive};
  auto stop = scope->onCancel([c] { c->close(); });
  std::string head = formatRequest(request);
  std::string_view headView = head;
  auto ec = co_await c->send(headView);
  if (ec) co_return Error("xhttp: send request: " + ec.message());
  co_return ExchangePtr(std::make_shared<H1Exchange>(c, spec.body, weak_from_this()));
}

void H1Requester::keep(std::shared_ptr<H1Connection> connection) {
  std::lock_guard hold(mu_);
  if (closed_) connection->close();
  else idle_ = std::move(connection);
}

void H1Requester::close() {
  std::vector<std::weak_ptr<H1Connection>> all;
  {
    std::lock_guard hold(mu_);
    closed_ = true;
    idle_.reset();
    all.swap(open_);
  }
  // Connections are closed after mu_ is released, so whatever this sets off can call keep without
  // deadlocking.
  for (auto& w : all)
    if (auto c = w.lock()) c->close();
}

}  // namespace quillon::core::xhttp
