/*
 * Opens each request as a stream on the leased HTTP/2 connection, with H2Exchange passing reads,
 * writes and closes on to that stream. open translates the request, counts it on the lease and
 * records the stream weakly in open_. close() ends those streams but leaves the connection alone,
 * since other sessions may be using it.
 */
#include "core/transport/xhttp/h2_requester.h"

#include <boost/asio/error.hpp>

namespace quillon::core::xhttp {

namespace {

class H2Exchange final : public Exchange {
 public:
  explicit H2Exchange(h2::RequestStreamPtr s) : s_(std::move(s)) {}

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override { return s_->readSome(buffer); }
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override { return s_->writeSome(buffer); }
  asio::awaitable<error_code> shutdownWrite() override { return s_->shutdownWrite(); }
  void close() override { s_->close(); }

  asio::awaitable<Result<int>> responseStatus() override {
    auto head = co_await s_->response();
    if (!head) co_return head.error();
    co_return head->status;
  }

  asio::awaitable<error_code> finish() override {
    unsigned char sink[4096];
    for (;;) {
      // Body bytes are discarded until eof; the connection stays with the lease, so nothing is
      // handed back.
      auto r = co_await s_->readSome(asio::buffer(sink));
      if (r.ec == asio::error::eof) co_return error_code{};
      if (r.ec) co_return r.ec;
    }
  }

 private:
  h2::RequestStreamPtr s_;
};

}  // namespace

asio::awaitable<Result<ExchangePtr>> H2Requester::open(RequestSpec spec, CancelScopePtr scope) {
  {
    std::lock_guard hold(mu_);
    if (closed_) co_return Error("xhttp session closed");
  }
  h2::Request request;
  request.method = spec.method;
  request.scheme = target_.scheme;
  request.authority = target_.authority;
  request.path = spec.path;
  // HTTP/2 requires lower-case field names, while the spec carries them as a browser writes them.
  request.headers = lowerCaseNames(std::move(spec.headers));
  if (spec.body == RequestBody::length) request.headers.emplace_back("content-length", std::to_string(spec.contentLength));
  request.endStream = spec.body == RequestBody::none;
  // Counted before the stream opens, so a failed open also uses up a request.
  lease_->noteRequest();
  auto stream = co_await lease_->connection()->open(std::move(request));
  if (!stream) co_return Error::wrap("xhttp", stream.error());
  auto s = *stream;
  std::lock_guard hold(mu_);
  std::erase_if(open_, [](const auto& w) { return w.expired(); });
  open_.push_back(s);
  // close() or a cancel may have come while the stream was opening. Because adding the stream and
  // testing closed_ share one lock, either close() finds the stream in open_ or this test sees
  // closed_.
  if (closed_ || scope->cancelled()) {
    s->close();
    co_return Error("xhttp session closed");
  }
  co_return ExchangePtr(std::make_shared<H2Exchange>(s));
}

void H2Requester::close() {
  std::vector<std::weak_ptr<h2::RequestStream>> all;
  {
    std::lock_guard hold(mu_);
    closed_ = true;
    all.swap(open_);
  }
  for (auto& w : all)
    if (auto s = w.lock()) s->close();
}

}  // namespace quillon::core::xhttp
