#include "core/network_watch.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillon::core {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> watchNetwork(NetworkWatch watch, CancelScopePtr stop) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  auto wake = stop->onCancel([executor, timer] { asio::post(executor, [timer] { timer->cancel(); }); });
  // No default route at all is no interface to follow: nothing to compare until one is back.
  auto first = watch.currentInterface();
  std::string last = first ? *first : std::string();
  while (!stop->cancelled()) {
    const auto due = Clock::now() + watch.tick;
    timer->expires_at(due);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stop->cancelled()) co_return;
    // The steady clock runs on through a stop (SIGSTOP) and through a suspend.
    const bool woke = Clock::now() - due > watch.wakeGap;
    auto now = watch.currentInterface();
    std::string current = now ? *now : std::string();
    const bool moved = current != last && !current.empty();
    last = current;
    if (moved) watch.dropConnections("default route moved to " + current);
    else if (woke) watch.dropConnections("woke after a pause");
  }
}

}  // namespace quillon::core
