#include "core/dial.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

#include "base/waiter.h"
#include "core/stream/pipe.h"

namespace quillon::core {

namespace asio = boost::asio;

namespace {

// The outbound's one report, awaited by the dialling coroutine on its own executor.
struct Outcome {
  std::mutex mu;
  std::optional<Status> status;
  Waiter waiter;

  void set(const Status& s) {
    Waiter w;
    {
      std::lock_guard hold(mu);
      if (status) return;
      status = s;
      w = std::move(waiter);
    }
    std::move(w).resume();
  }

  asio::awaitable<Status> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          Waiter w = Waiter::of(std::move(handler));
          {
            std::lock_guard hold(mu);
            if (!status) {
              waiter = std::move(w);
              return;
            }
          }
          std::move(w).resume();
        },
        asio::use_awaitable);
    std::lock_guard hold(mu);
    co_return *status;
  }
};

}  // namespace

asio::awaitable<Result<StreamPtr>> dial(InstancePtr instance, std::string_view tagView,
                                        std::string_view destinationView) {
  // Copied before anything else: the views may point at the caller's temporaries.
  const std::string tag(tagView);
  auto dest = parseDestination(destinationView);
  if (!dest) co_return dest.error();
  if (dest->network != Network::tcp) co_return Error("dial supports tcp destinations only");
  auto pipe = makePipe();
  auto outcome = std::make_shared<Outcome>();
  Link link = Link::ofStream(pipe.far, [outcome](const Status& s) { outcome->set(s); });
  Context context{"", *dest, instance->connectionScope()};
  if (auto s = instance->dispatchTo(tag, std::move(context), link); !s) {
    pipe.near->close();
    co_return s.error();
  }
  Status status = co_await outcome->wait();
  if (!status) {
    pipe.near->close();
    co_return status.error();
  }
  co_return StreamPtr(pipe.near);
}

}  // namespace quillon::core
