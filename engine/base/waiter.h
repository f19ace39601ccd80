#pragma once
// A suspended operation (a coroutine awaiting us) that is resumed later on its own executor.
// A small type-erased holder of our own: it keeps the concrete handler, whose executor is
// known, and only ever moves it.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <memory>

namespace quillon {

class Waiter {
 public:
  Waiter() = default;

  template <class Handler>
  static Waiter of(Handler handler) {
    Waiter w;
    w.impl_ = std::make_unique<Impl<Handler>>(std::move(handler));
    return w;
  }

  // Never inline: the releasing side must not run the waiter's code on its own stack.
  void resume() && {
    if (auto impl = std::move(impl_)) impl->post();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post() = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post() override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, std::move(handler));
    }
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace quillon
