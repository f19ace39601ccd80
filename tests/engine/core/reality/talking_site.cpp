/*
 * Runs a TLS server whose accept loop gives each connection a coroutine of its own, which shakes
 * hands, writes the greeting and then drains input until an error. The loop and the visits share
 * one Impl and hold references to it, so a visit can outlast the TalkingSite. Destruction waits
 * for the accept loop alone, so another thread must be running the executor.
 */
#include "talking_site.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "close_on_executor.h"

namespace quillon::core::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

struct TalkingSite::Impl : std::enable_shared_from_this<Impl> {
  // Port 0 lets the system choose a free port. The acceptor is bound and listening once
  // constructed, so port() is valid before accept() first runs.
  Impl(asio::any_io_executor ex, std::vector<std::vector<unsigned char>> greeting)
      : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}),
        ctx(ssl::context::tls_server),
        greeting(std::move(greeting)) {}
  asio::ip::tcp::acceptor acceptor;
  ssl::context ctx;
  const std::vector<std::vector<unsigned char>> greeting;
  std::promise<void> stopped;
  std::atomic<int> greeted{0};

  asio::awaitable<void> accept() {
    // Setting `stopped` lets the destructor drop its reference while this frame is still
    // finishing; `self` keeps the acceptor alive until then.
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        stopped.set_value();
        co_return;
      }
      asio::co_spawn(acceptor.get_executor(), visit(self, std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> visit(std::shared_ptr<Impl> self, asio::ip::tcp::socket socket) {
    ssl::stream<asio::ip::tcp::socket> s(std::move(socket), self->ctx);
    auto [hec] = co_await s.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return;
    // Counted before the first write, so a visitor that leaves during the greeting counts too.
    ++self->greeted;
    for (const auto& words : self->greeting) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(words), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
    std::vector<unsigned char> buf(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
};

TalkingSite::TalkingSite(asio::any_io_executor ex, const std::string& certFile, const std::string& keyFile,
                         std::vector<std::vector<unsigned char>> greeting)
    : impl_(std::make_shared<Impl>(ex, std::move(greeting))) {
  SSL_CTX* ctx = impl_->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
  asio::co_spawn(ex, impl_->accept(), asio::detached);
}

TalkingSite::~TalkingSite() {
  // Closing makes the pending accept fail, which ends the loop and fulfils `stopped`; without it
  // the wait would not return.
  closeOnItsExecutor(impl_->acceptor);
  impl_->stopped.get_future().wait();
}

std::uint16_t TalkingSite::port() const { return impl_->acceptor.local_endpoint().port(); }

int TalkingSite::greeted() const { return impl_->greeted.load(); }

}  // namespace quillon::core::test
