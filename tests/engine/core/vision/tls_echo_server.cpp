#include "tls_echo_server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <vector>

#include "close_on_executor.h"

namespace quillon::core::vision::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

struct TlsEchoServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex) : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}), ctx(ssl::context::tls_server) {}
  asio::ip::tcp::acceptor acceptor;
  ssl::context ctx;
  std::promise<void> stopped;  // the accept loop has ended (and let go of this)
  std::atomic<int> clean{0}, broken{0};

  asio::awaitable<void> accept() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        stopped.set_value();
        co_return;
      }
      asio::co_spawn(acceptor.get_executor(), echo(self, std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(std::shared_ptr<Impl> self, asio::ip::tcp::socket socket) {
    ssl::stream<asio::ip::tcp::socket> s(std::move(socket), self->ctx);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    std::vector<unsigned char> buf(32 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (ec) {
        // A plain end of the TCP stream (with or without close_notify) is clean.
        ++(ec == asio::error::eof || ec == ssl::error::stream_truncated ? self->clean : self->broken);
        co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
  }
};

TlsEchoServer::TlsEchoServer(asio::any_io_executor ex, const std::string& certFile, const std::string& keyFile, int maxVersion)
    : impl_(std::make_shared<Impl>(ex)) {
  SSL_CTX* ctx = impl_->ctx.native_handle();
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  // No session tickets: the first records it sends after the handshake are the echo's.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
  asio::co_spawn(ex, impl_->accept(), asio::detached);
}

TlsEchoServer::~TlsEchoServer() {
  core::test::closeOnItsExecutor(impl_->acceptor);
  // Waits for the loop itself: a coroutine still pending when the pool goes would keep the
  // server (and its TLS context) alive for good.
  impl_->stopped.get_future().wait();
}

std::uint16_t TlsEchoServer::port() const { return impl_->acceptor.local_endpoint().port(); }
int TlsEchoServer::cleanEnds() const { return impl_->clean; }
int TlsEchoServer::brokenEnds() const { return impl_->broken; }

}  // namespace quillon::core::vision::test
