#pragma once
// Test servers run on a pool's threads, and their acceptors and sockets belong to those
// threads: a server's destructor, on the test's thread, closes them there and waits.

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <future>

namespace quillon::core::test {

template <class Closable>
void closeOnItsExecutor(Closable& closable) {
  std::promise<void> closed;
  boost::asio::post(closable.get_executor(), [&] {
    boost::system::error_code ec;
    closable.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace quillon::core::test
