#include "core/instance.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/build_handler.h"
#include "core/inbound/tun_device_linux.h"
#include "core/network_watch.h"

namespace quillon::core {

namespace asio = boost::asio;

Instance::Instance(asio::any_io_executor executor, Config config, InstanceOptions options)
    : config_(std::move(config)),
      env_(std::make_shared<OutboundEnv>(OutboundEnv{executor, options, CancelScope::make()})),
      router_(config_.rules), networkScope_(env_->instanceScope->child()) {}

CancelScopePtr Instance::connectionScope() const {
  std::lock_guard hold(mu_);
  return networkScope_->child();
}

void Instance::dropConnections() {
  CancelScopePtr old;
  {
    std::lock_guard hold(mu_);
    old = std::exchange(networkScope_, env_->instanceScope->child());
  }
  old->cancel();
}

Instance::~Instance() {
  // Normally close() ran; if not, everything still ends, the device soon after.
  for (auto& in : inbounds_) asio::co_spawn(env_->executor, in->close(), asio::detached);
  env_->instanceScope->cancel();
  outbounds_.closeAll();
}

Result<std::shared_ptr<Instance>> Instance::create(asio::any_io_executor executor, Config config,
                                                   InstanceOptions options) {
  // Outgoing sockets leave by the physical interface, so nothing loops back into the device.
  for (const auto& in : config.inbounds) {
    const std::string& bind = in.tun.outboundsInterface;
    if (bind.empty() || !options.sockets.bindInterface.empty() || !options.sockets.followDefaultExcept.empty()) continue;
    if (bind == "auto") {
      auto iface = defaultInterface(in.tun.name);
      if (!iface) return Error::wrap("tun autoOutboundsInterface", iface.error());
      // Each socket takes the default route's interface of its time: Wi-Fi now, Ethernet later.
      options.sockets.followDefaultExcept = in.tun.name;
    } else {
      options.sockets.bindInterface = bind;
    }
  }
  std::shared_ptr<Instance> instance(new Instance(std::move(executor), std::move(config), options));
  for (const auto& out : instance->config_.outbounds) {
    auto handler = buildHandler(*instance, out);
    if (!handler) return Error::wrap("outbound \"" + out.tag + "\"", handler.error());
    if (auto s = instance->outbounds_.addHandler(*handler); !s) return s.error();
  }
  return instance;
}

namespace {

// Every connection through a TUN holds two descriptors (the application's side and the
// upstream's); the usual soft limit of 1024 would refuse flows after some 500, and even a
// hard limit of 20000 stops short of 10,000 flows. The engine runs privileged (it creates the
// device), so it may raise the hard limit too; else it takes what the hard limit grants.
void allowManyDescriptors() {
  constexpr rlim_t kWanted = 1 << 18;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  rlimit raised{kWanted, std::max(limit.rlim_max, kWanted)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

Status Instance::start() {
  {
    std::lock_guard hold(mu_);
    if (closed_) return Error("instance closed");
    if (started_) return Error("instance already started");
    started_ = true;
  }
  if (auto s = outbounds_.startAll(); !s) return s;
  std::weak_ptr<Instance> weak = weak_from_this();
  if (const auto& except = env_->options.sockets.followDefaultExcept; !except.empty()) {
    NetworkWatch watch;
    watch.currentInterface = [except] { return defaultInterface(except); };
    watch.dropConnections = [weak](const std::string&) {
      if (auto self = weak.lock()) self->dropConnections();
    };
    asio::co_spawn(asio::make_strand(env_->executor), watchNetwork(std::move(watch), env_->instanceScope), asio::detached);
  }
  if (!config_.inbounds.empty()) allowManyDescriptors();
  for (const auto& in : config_.inbounds) {
    auto inbound = TunInbound::start(env_->executor, in, [weak](Context c, Link l, asio::any_io_executor ex) {
      if (auto self = weak.lock()) {
        self->dispatch(std::move(c), std::move(l), std::move(ex));
      } else {
        l.close();
      }
    });
    if (!inbound) return inbound.error();
    std::lock_guard hold(mu_);
    inbounds_.push_back(*inbound);
  }
  return okStatus();
}

bool Instance::closed() const {
  std::lock_guard hold(mu_);
  return closed_;
}

asio::awaitable<void> Instance::close() {
  {
    std::lock_guard hold(mu_);
    if (closed_) co_return;
    closed_ = true;
  }
  std::vector<std::shared_ptr<TunInbound>> inbounds;
  {
    std::lock_guard hold(mu_);
    inbounds.swap(inbounds_);
  }
  for (auto& in : inbounds) co_await in->close();
  env_->instanceScope->cancel();
  outbounds_.closeAll();
  // Cancelled connections unwind on their own strands; wait for them, but never forever.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && connections_.inFlight() > 0; ++i) {
    timer.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Instance::dispatch(Context context, Link link, asio::any_io_executor executor) {
  auto tag = router_.route(context);
  HandlerPtr handler = tag ? outbounds_.handler(*tag) : outbounds_.defaultHandler();
  if (!handler) {
    link.established(Error(tag ? "no outbound with tag \"" + *tag + "\"" : std::string("no outbound")));
    link.close();
    return;
  }
  spawn(std::move(handler), std::move(context), std::move(link), std::move(executor));
}

Status Instance::dispatchTo(const std::string& tag, Context context, Link link) {
  HandlerPtr handler = outbounds_.handler(tag);
  if (!handler) return Error("no outbound with tag \"" + tag + "\"");
  spawn(std::move(handler), std::move(context), std::move(link));
  return okStatus();
}

void Instance::spawn(HandlerPtr handler, Context context, Link link, asio::any_io_executor executor) {
  if (closed()) {
    link.established(Error("instance closed"));
    link.close();
    return;
  }
  if (!context.cancel) context.cancel = connectionScope();
  connections_.begin();
  auto self = shared_from_this();
  // One strand per connection: its sockets, timers and both copy directions share it.
  asio::any_io_executor strand = executor ? executor : asio::make_strand(env_->executor);
  asio::co_spawn(
      strand,
      [handler, context = std::move(context), link]() mutable -> asio::awaitable<void> {
        co_await handler->dispatch(std::move(context), link);
      },
      [self, link](std::exception_ptr) {
        // Whatever the outbound did, the inbound side learns that the connection is over.
        link.established(Error("connection closed by outbound"));
        link.close();
        self->connections_.end();
      });
}

}  // namespace quillon::core
