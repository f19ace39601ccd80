/*
 * Accepts loopback connections, waits for the end of a request head, sends one prepared reply and
 * closes the socket. The accept loop starts a separate coroutine per connection, with or without
 * TLS, and each holds a shared pointer to the state that owns the reply and the TLS context. The
 * reply and the context are set up before the loop starts and are only read afterwards.
 */
#include "answer_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <optional>

#include "close_on_executor.h"

namespace quillon::core::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
// Errors come back as the first tuple element instead of being thrown, so a dropped client simply
// ends its coroutine.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

struct AnswerAndCloseServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, std::string reply) : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}), answer(std::move(reply)) {}

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(nothrow);
      // Closing the acceptor completes the pending accept with an error, which ends the loop.
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(acceptor.get_executor(), serveTls(shared_from_this(), std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(acceptor.get_executor(), servePlain(shared_from_this(), std::move(socket)), asio::detached);
      }
    }
  }

  template <class S>
  static asio::awaitable<bool> readRequest(S& s) {
    std::string request;
    char buf[4096];
    // The search covers all the text so far, so a blank line split between two reads is still
    // found.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      request.append(buf, n);
      if (ec) co_return false;
    }
    co_return true;
  }

  static asio::awaitable<void> servePlain(std::shared_ptr<Impl> self, asio::ip::tcp::socket s) {
    if (!co_await readRequest(s)) co_return;
    co_await asio::async_write(s, asio::buffer(self->answer), nothrow);
    boost::system::error_code ignored;
    s.close(ignored);
  }

  static asio::awaitable<void> serveTls(std::shared_ptr<Impl> self, asio::ip::tcp::socket socket) {
    ssl::stream<asio::ip::tcp::socket> s(std::move(socket), *self->tls);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, nothrow);
    if (hec) co_return;
    if (!co_await readRequest(s)) co_return;
    co_await asio::async_write(s, asio::buffer(self->answer), nothrow);
    boost::system::error_code ignored;
    // Closing the TCP layer without a TLS shutdown is what leaves out the close_notify.
    s.next_layer().close(ignored);
  }

  asio::ip::tcp::acceptor acceptor;
  std::string answer;
  std::optional<ssl::context> tls;
};

namespace {
std::string makeAnswer(std::size_t size) {
  std::string body(size, '\0');
  // The letters follow from the index alone: index 0 gives 'a', and index 1 gives 324027 % 26 =
  // 15, so 'p'.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 2654435761u >> 13) % 26);
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n" + body;
}
}  // namespace

AnswerAndCloseServer::AnswerAndCloseServer(asio::any_io_executor ex, std::size_t bodySize, const std::string& certFile,
                                           const std::string& keyFile)
    : impl_(std::make_shared<Impl>(ex, makeAnswer(bodySize))) {
  if (!certFile.empty()) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(certFile);
    impl_->tls->use_private_key_file(keyFile, ssl::context::pem);
  }
  asio::co_spawn(ex, impl_->accept(), asio::detached);
}

// This blocks until the close has run, so the executor must still be running on another thread.
AnswerAndCloseServer::~AnswerAndCloseServer() { closeOnItsExecutor(impl_->acceptor); }

std::uint16_t AnswerAndCloseServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string AnswerAndCloseServer::answer() const { return impl_->answer; }

}  // namespace quillon::core::test
