#include "xhttp_fake_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>

#include "core/transport/xhttp/h1_message.h"

namespace quillon::core::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket s, std::string firstBytes) {
  asio::streambuf in;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(s, in, "\r\n\r\n", nothrow);
    if (ec) co_return;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
    in.consume(n);
    if (head.starts_with("GET ")) {
      std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + xhttp::chunkHead(firstBytes.size()) +
                           firstBytes + "\r\n";
      co_await asio::async_write(s, asio::buffer(answer), nothrow);
      asio::steady_timer pause(s.get_executor(), std::chrono::milliseconds(300));
      co_await pause.async_wait(nothrow);
      // A reset, not an end: linger 0 makes close send RST.
      boost::system::error_code ignored;
      s.set_option(tcp::socket::linger(true, 0), ignored);
      s.close(ignored);
      co_return;
    }
    // An upload: its body is skipped by its length and answered.
    auto at = head.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (in.size() < length) {
      auto [rec, rn] = co_await s.async_read_some(in.prepare(length - in.size()), nothrow);
      if (rec) co_return;
      in.commit(rn);
    }
    in.consume(length);
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(ok), nothrow);
    if (wec) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, std::string firstBytes) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(nothrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s), firstBytes), asio::detached);
  }
}
}  // namespace

ResettingXhttpServer::ResettingXhttpServer(asio::any_io_executor ex, std::string firstBytes)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), firstBytes_(std::move(firstBytes)) {
  asio::co_spawn(ex, accept(acceptor_, firstBytes_), asio::detached);
}

ResettingXhttpServer::~ResettingXhttpServer() {
  std::promise<void> closed;
  asio::post(acceptor_.get_executor(), [&] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace quillon::core::test
