/*
 * Runs a small HTTP/1.1 server as coroutines on the caller's executor. One loop accepts
 * connections and starts an independent coroutine for each, which parses a head, drains the body,
 * logs the request and answers. A GET takes over its connection until the end; other methods loop
 * for the next request. Connections and the server object share only the log, guarded by its
 * mutex.
 */
#include "xhttp_fake_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "close_on_executor.h"
#include "core/transport/http_head.h"
#include "core/transport/xhttp/h1_message.h"

namespace quillon::core::test {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (equalsIgnoreCase(k, name)) return v;
  return {};
}

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

RecordedRequest parseRequest(const std::string& head) {
  RecordedRequest r;
  r.arrived = std::chrono::steady_clock::now();
  auto lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  r.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    auto e = head.find("\r\n", at);
    // The blank line, found where a header would start, ends the list.
    if (e == std::string::npos || e == at) break;
    std::string h = head.substr(at, e - at);
    auto colon = h.find(':');
    // Skips the colon and one space: in "Host: a" the colon is at 4 and the value starts at 6.
    if (colon != std::string::npos) r.headers.emplace_back(h.substr(0, colon), h.substr(colon + 2));
    at = e + 2;
  }
  return r;
}

asio::awaitable<void> serve(tcp::socket s, std::string firstBytes, bool reset, std::shared_ptr<FakeXhttpServer::Log> log) {
  asio::streambuf in;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(s, in, "\r\n\r\n", nothrow);
    if (ec) co_return;
    std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(n));
    // The read may have gone past the blank line; those body bytes stay in the buffer and count
    // towards the length below.
    in.consume(n);
    auto request = parseRequest(head);
    std::size_t length = request.header("Content-Length").empty() ? 0 : std::stoul(request.header("Content-Length"));
    while (in.size() < length) {
      // Asks only for what is missing: with 30 of 100 body bytes buffered, at most 70.
      auto [rec, rn] = co_await s.async_read_some(in.prepare(length - in.size()), nothrow);
      if (rec) co_return;
      in.commit(rn);
    }
    in.consume(length);
    request.bodySize = length;
    // Taken now because the request is moved into the log below.
    bool download = request.method == "GET";
    {
      // Logged before the answer goes out, and unlocked before the next suspension.
      std::lock_guard hold(log->mu);
      log->requests.push_back(std::move(request));
    }
    if (download) {
      // No zero-size chunk follows, so the body stays unfinished.
      std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + xhttp::chunkHead(firstBytes.size()) +
                           firstBytes + "\r\n";
      co_await asio::async_write(s, asio::buffer(answer), nothrow);
      // Gives the client time to read the bytes, which a reset could otherwise discard.
      asio::steady_timer pause(s.get_executor(), std::chrono::milliseconds(300));
      co_await pause.async_wait(nothrow);
      if (!reset) {
        // Holds the download open until the client goes.
        char sink[256];
        while (true) {
          auto [rec, rn] = co_await s.async_read_some(asio::buffer(sink), nothrow);
          if (rec) co_return;
        }
      }
      // A reset, not an end: linger 0 makes close send RST.
      boost::system::error_code ignored;
      s.set_option(tcp::socket::linger(true, 0), ignored);
      s.close(ignored);
      co_return;
    }
    std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(ok), nothrow);
    if (wec) co_return;
  }
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, std::string firstBytes, bool reset,
                             std::shared_ptr<FakeXhttpServer::Log> log) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(nothrow);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s), firstBytes, reset, log), asio::detached);
  }
}
}  // namespace

// Port 0 lets the system choose a free port, which port() reads back.
FakeXhttpServer::FakeXhttpServer(asio::any_io_executor ex, std::string firstBytes, bool resetAfterDownload)
    : acceptor_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  asio::co_spawn(ex, accept(acceptor_, std::move(firstBytes), resetAfterDownload, log_), asio::detached);
}

// Closing fails the pending accept, which ends the loop. Connections already accepted run on,
// sharing ownership of the log.
FakeXhttpServer::~FakeXhttpServer() { closeOnItsExecutor(acceptor_); }

std::vector<RecordedRequest> FakeXhttpServer::requests() const {
  std::lock_guard hold(log_->mu);
  return log_->requests;
}

}  // namespace quillon::core::test
