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

namespace {

// Hands one end of a pipe to the outbound (by tag, or routed when `tag` is empty) and waits
// for the outbound's report.
asio::awaitable<Result<StreamPtr>> open(InstancePtr instance, std::string tag, Context context) {
  auto pipe = makePipe();
  auto outcome = std::make_shared<Outcome>();
  Link link = Link::ofStream(pipe.far, [outcome](const Status& s) { outcome->set(s); });
  if (tag.empty()) {
    instance->dispatch(std::move(context), link);
  } else if (auto s = instance->dispatchTo(tag, std::move(context), link); !s) {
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

}  // namespace

asio::awaitable<Result<StreamPtr>> dial(InstancePtr instance, std::string_view tagView,
                                        std::string_view destinationView) {
  // Copied before anything else: the views may point at the caller's temporaries.
  std::string tag(tagView);
  auto dest = parseDestination(destinationView);
  if (!dest) co_return dest.error();
  if (dest->network != Network::tcp) co_return Error("dial supports tcp destinations only");
  if (tag.empty()) co_return Error("dial needs an outbound tag");
  Context context{"", *dest, instance->connectionScope()};
  co_return co_await open(instance, tag, context);
}

asio::awaitable<Result<StreamPtr>> routedDial(InstancePtr instance, Destination destination, std::string inboundTag) {
  Context context{std::move(inboundTag), std::move(destination), instance->connectionScope()};
  std::string routed;  // no tag: the rules decide
  co_return co_await open(instance, routed, context);
}

}  // namespace quillon::core
