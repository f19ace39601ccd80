#include "core/transport/h2/h2_connection.h"

#include <boost/asio/this_coro.hpp>

#include "core/transport/h2/h2_session.h"

namespace quillon::core::h2 {

namespace {

// A request stream keeps its connection alive; dropping it resets the stream if unfinished.
class SessionRequestStream final : public RequestStream {
 public:
  SessionRequestStream(std::shared_ptr<Connection> connection, std::shared_ptr<Session> session, StreamStatePtr state)
      : connection_(std::move(connection)), session_(std::move(session)), state_(std::move(state)) {}
  ~SessionRequestStream() override { session_->reset(state_); }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
    return session_->read(state_, buffer);
  }
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
    return session_->write(state_, buffer);
  }
  asio::awaitable<error_code> shutdownWrite() override {
    session_->endWrite(state_);
    co_return error_code{};
  }
  void close() override { session_->reset(state_); }
  asio::awaitable<Result<ResponseHead>> response() override { return session_->response(state_); }
  // Written under the session's lock before the end of the body is reported, never after.
  const Headers& trailers() const override { return state_->trailers; }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Session> session_;
  StreamStatePtr state_;
};

// The session runs while someone holds the connection or one of its streams; then it says
// GOAWAY and closes.
class SessionConnection final : public Connection {
 public:
  explicit SessionConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~SessionConnection() override { session_->close(); }

  asio::awaitable<Result<RequestStreamPtr>> open(Request request) override {
    auto state = session_->open(request);
    if (!state) co_return state.error();
    RequestStreamPtr stream = std::make_shared<SessionRequestStream>(shared_from_this(), session_, *state);
    co_return stream;
  }
  asio::awaitable<Status> peerReady() override { return session_->peerReady(); }
  bool usable() const override { return session_->usable(); }
  std::size_t openStreams() const override { return session_->openStreams(); }
  void close() override { session_->close(); }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::start(StreamPtr transport, CancelScopePtr scope) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(executor, std::move(transport));
  auto started = session->run(std::move(scope));
  if (!started) co_return started.error();
  std::shared_ptr<Connection> connection = std::make_shared<SessionConnection>(std::move(session));
  co_return connection;
}

}  // namespace quillon::core::h2
