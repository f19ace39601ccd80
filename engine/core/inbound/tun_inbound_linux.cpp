#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <tuple>
#include <utility>

#include "base/waiter.h"
#include "core/inbound/deferred_socket_stream.h"
#include "core/inbound/dns_leak_guard_linux.h"
#include "core/inbound/ip_packet.h"
#include "core/inbound/tun_device_linux.h"
#include "core/inbound/tun_inbound.h"
#include "net/socket_mark.h"

namespace quillon::core {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFakeHosts = 126;         // fake peers per family
constexpr std::uint16_t kFirstFakePort = 1024;
constexpr auto kFlowIdle = std::chrono::seconds(120);  // well past TIME_WAIT of a freed fake port
constexpr std::size_t kUdpQueue = 512;
// A UDP flow with no datagram either way for this long is over, as in users' other clients.
constexpr auto kUdpIdle = std::chrono::seconds(60);
// What a flood of new flows may hold at once: beyond these, the quietest UDP flow makes room
// for a new one, and a new SYN waits (the application sends it again) until a connection
// being set up has reached its upstream or failed.
constexpr std::size_t kMaxUdpFlows = 1024;
constexpr std::size_t kMaxPendingTcp = 1024;

using FlowKey = std::tuple<ip::address, std::uint16_t, ip::address, std::uint16_t>;
using FakeKey = std::pair<ip::address, std::uint16_t>;

struct TcpFlow {
  ip::address app, destination, fake;
  std::uint16_t appPort = 0, destinationPort = 0, fakePort = 0;
  Clock::time_point lastSeen;
  // Until the upstream answers, the application's SYN waits here (already rewritten).
  bool open = false;
  bool pending = false;  // counted among the flows whose SYN is held
  // The application has opened a new connection on this one's addresses and ports: what the
  // kernel still sends for the old one (its last ACKs from TIME_WAIT) must not reach the new.
  bool retired = false;
  std::vector<unsigned char> heldSyn;
  TunPacketHeader synHeader;
  std::uint32_t synSequence = 0;
  std::shared_ptr<DeferredSocketStream> stream;
};

class TunInboundLinux;

// One UDP flow of an application: datagrams from the device queue up here; replies are
// written to the device as packets from the flow's destination.
class TunUdpFlow final : public PacketStream {
 public:
  TunUdpFlow(std::weak_ptr<TunInboundLinux> owner, FlowKey key) : owner_(std::move(owner)), key_(std::move(key)) {}

  void push(std::span<const unsigned char> payload) {
    touch();
    Waiter w;
    {
      std::lock_guard hold(mu_);
      if (closed_ || queue_.size() >= kUdpQueue) return;
      queue_.emplace_back(payload.begin(), payload.end());
      w = std::move(reader_);
    }
    std::move(w).resume();
  }

  asio::awaitable<IoResult> readPacket(asio::mutable_buffer buffer) override {
    for (;;) {
      {
        std::lock_guard hold(mu_);
        if (!queue_.empty()) {
          auto& front = queue_.front();
          std::size_t n = std::min(buffer.size(), front.size());
          std::memcpy(buffer.data(), front.data(), n);
          queue_.pop_front();
          co_return IoResult{{}, n};
        }
        if (closed_) co_return IoResult{asio::error::eof, 0};
      }
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) {
            Waiter w = Waiter::of(std::move(handler));
            {
              std::lock_guard hold(mu_);
              if (queue_.empty() && !closed_) {
                reader_ = std::move(w);
                return;
              }
            }
            std::move(w).resume();
          },
          asio::use_awaitable);
    }
  }

  asio::awaitable<error_code> writePacket(asio::const_buffer packet) override;
  void close() override;

  void touch() { lastActive_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point lastActive() const { return Clock::time_point(Clock::duration(lastActive_.load(std::memory_order_relaxed))); }

 private:
  std::weak_ptr<TunInboundLinux> owner_;
  FlowKey key_;
  std::atomic<Clock::rep> lastActive_{Clock::now().time_since_epoch().count()};
  std::mutex mu_;
  std::deque<std::vector<unsigned char>> queue_;
  bool closed_ = false;
  Waiter reader_;
};

class TunInboundLinux final : public TunInbound, public std::enable_shared_from_this<TunInboundLinux> {
 public:
  TunInboundLinux(asio::any_io_executor ex, InboundConfig config, Dispatch dispatch)
      : ex_(ex), strand_(asio::make_strand(ex)), config_(std::move(config)), dispatch_(std::move(dispatch)),
        descriptor_(strand_), acceptor4_(strand_), acceptor6_(strand_), sweeper_(strand_) {
    std::random_device rd;
    cursor_ = rd() % (kFakeHosts * (65536 - kFirstFakePort));
  }

  Status open() {
    const TunConfig& t = config_.tun;
    if (t.gateway4) {
      auto b = t.gateway4->address.to_v4().to_bytes();
      if (t.gateway4->length < 25 || b[3] >= 128) return Error("tun IPv4 gateway must be a /25 or smaller in the low half of its /24");
      b[3] = 128;
      fake4_ = ip::address_v4(b);
    }
    if (t.gateway6) {
      auto b = t.gateway6->address.to_v6().to_bytes();
      if (t.gateway6->length < 96) return Error("tun IPv6 gateway must be a /96 or smaller");
      for (int i = 8; i < 12; ++i) b[i] = 0xff;
      for (int i = 12; i < 16; ++i) b[i] = 0;
      fake6_ = ip::address_v6(b);
    }
    auto dev = TunDevice::open(t.name);
    if (!dev) return dev.error();
    device_ = std::make_unique<TunDevice>(std::move(*dev));
    if (auto s = configureLink(device_->index(), t.mtu, t.description); !s) return s;
    if (auto s = looseReversePathFilter(device_->name()); !s) return s;
    std::vector<Prefix> routes = t.routes;
    if (t.gateway4) {
      if (auto s = addAddress(device_->index(), *t.gateway4); !s) return s;
      routes.push_back({fake4_, 25});
    }
    if (t.gateway6) {
      if (auto s = addAddress(device_->index(), *t.gateway6); !s) return s;
      routes.push_back({fake6_, 96});
    }
    for (const auto& r : routes)
      if (auto s = addRoute(device_->index(), r); !s) return s;
    if (t.blockDnsLeak) {
      auto guard = DnsLeakGuard::install(device_->index(), net::kEngineMark);
      if (!guard) return guard.error();
      dnsGuard_ = std::move(*guard);
    }
    if (t.gateway4)
      if (auto s = listen(acceptor4_, t.gateway4->address, port4_); !s) return s;
    if (t.gateway6)
      if (auto s = listen(acceptor6_, t.gateway6->address, port6_); !s) return s;
    error_code ec;
    descriptor_.assign(::dup(device_->fd()), ec);
    if (ec) return Error("watch tun device: " + ec.message());
    fd_ = descriptor_.native_handle();
    auto self = shared_from_this();
    asio::co_spawn(strand_, readLoop(self), asio::detached);
    if (t.gateway4) asio::co_spawn(strand_, acceptLoop(self, &acceptor4_), asio::detached);
    if (t.gateway6) asio::co_spawn(strand_, acceptLoop(self, &acceptor6_), asio::detached);
    asio::co_spawn(strand_, sweepLoop(self), asio::detached);
    return okStatus();
  }

  asio::awaitable<void> close() override {
    // The device, the acceptors and the sweeper belong to the strand their loops run on. Awaiting
    // a post to the strand would not move this coroutine there (it resumes on its own executor),
    // so the closing runs as a coroutine of the strand's own.
    // (A named coroutine, not a temporary: GCC 12 destroys a temporary awaited this way twice.)
    std::shared_ptr<TunInboundLinux> self = shared_from_this();
    auto closing = closeOnStrand(self);
    co_await asio::co_spawn(strand_, std::move(closing), asio::use_awaitable);
  }

  static asio::awaitable<void> closeOnStrand(std::shared_ptr<TunInboundLinux> self) {
    self->closeNow();
    co_return;
  }

  void closeNow() {
    std::map<FlowKey, std::shared_ptr<TunUdpFlow>> udp;
    {
      std::lock_guard hold(mu_);
      if (closed_) return;
      closed_ = true;
      error_code ignored;
      descriptor_.close(ignored);
      fd_ = -1;
      udp.swap(udp_);
      tcpByApp_.clear();
      tcpByFake_.clear();
    }
    error_code ignored;
    acceptor4_.close(ignored);
    acceptor6_.close(ignored);
    sweeper_.cancel();
    // The last descriptor goes: the kernel removes the device, its addresses and routes.
    if (device_) device_->close();
    dnsGuard_.reset();
    for (auto& [key, flow] : udp) flow->close();
  }

  // Writes one packet into the device; dropped when the device is gone or its queue is full.
  void writeToDevice(const TunPacketHeader& header, std::span<const unsigned char> packet) {
    iovec parts[2] = {{const_cast<TunPacketHeader*>(&header), sizeof header},
                      {const_cast<unsigned char*>(packet.data()), packet.size()}};
    std::lock_guard hold(mu_);
    if (fd_ < 0) return;
    (void)::writev(fd_, parts, 2);
  }

  void forgetUdp(const FlowKey& key, const TunUdpFlow* flow) {
    std::lock_guard hold(mu_);
    auto it = udp_.find(key);
    if (it != udp_.end() && it->second.get() == flow) udp_.erase(it);
  }

 private:
  Status listen(ip::tcp::acceptor& a, const ip::address& address, std::uint16_t& port) {
    error_code ec;
    ip::tcp::endpoint ep(address, 0);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("tun listener on " + address.to_string() + ": " + ec.message());
    port = a.local_endpoint().port();
    return okStatus();
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<TunInboundLinux> self) {
    // A whole segment of up to 64 KiB behind its header.
    std::vector<unsigned char> buf(sizeof(TunPacketHeader) + 65536 + 256);
    for (;;) {
      auto [ec, n] = co_await self->descriptor_.async_read_some(asio::buffer(buf), nothrow);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || self->isClosed()) co_return;
      if (ec || n < sizeof(TunPacketHeader)) continue;
      TunPacketHeader header;
      std::memcpy(&header, buf.data(), sizeof header);
      self->handlePacket(header, std::span(buf.data() + sizeof header, n - sizeof header));
    }
  }

  bool isClosed() {
    std::lock_guard hold(mu_);
    return closed_;
  }

  void handlePacket(const TunPacketHeader& header, std::span<unsigned char> data) {
    auto info = parseIpPacket(data);
    if (!info) return;
    auto packet = data.first(info->length);
    if (info->protocol == kProtoTcp) handleTcp(header, packet, *info);
    else handleUdp(packet, *info);
  }

  bool isV4(const IpPacket& p) const { return p.version == 4; }

  void handleTcp(const TunPacketHeader& header, std::span<unsigned char> packet, const IpPacket& p) {
    const TunConfig& t = config_.tun;
    const auto checksum = header.flags & kTunNeedsChecksum ? TransportChecksum::partial : TransportChecksum::full;
    if ((isV4(p) && !t.gateway4) || (!isV4(p) && !t.gateway6)) return;
    const ip::address gateway = isV4(p) ? t.gateway4->address : t.gateway6->address;
    const std::uint16_t listenPort = isV4(p) ? port4_ : port6_;
    std::unique_lock hold(mu_);
    if (p.source == gateway && p.sourcePort == listenPort) {
      auto it = tcpByFake_.find({p.destination, p.destinationPort});
      if (it == tcpByFake_.end() || it->second->retired) return;
      TcpFlow& f = *it->second;
      f.lastSeen = Clock::now();
      auto app = f.app;
      auto appPort = f.appPort;
      auto dst = f.destination;
      auto dstPort = f.destinationPort;
      hold.unlock();
      rewriteIpPacket(packet, p, dst, dstPort, app, appPort, checksum);
      writeToDevice(header, packet);
      return;
    }
    FlowKey key{p.source, p.sourcePort, p.destination, p.destinationPort};
    const bool syn = (p.tcpFlags & kTcpSyn) && !(p.tcpFlags & kTcpAck);
    auto it = tcpByApp_.find(key);
    if (it != tcpByApp_.end()) {
      auto flow = it->second;
      if (!syn || p.tcpSequence == flow->synSequence) {
        // A SYN sent again while the upstream is being reached: the first one is held already.
        if (!flow->open) return;
        flow->lastSeen = Clock::now();
        auto fake = flow->fake;
        auto fakePort = flow->fakePort;
        hold.unlock();
        rewriteIpPacket(packet, p, fake, fakePort, gateway, listenPort, checksum);
        writeToDevice(header, packet);
        return;
      }
      // A SYN of another sequence is a new connection on the addresses and ports of one that
      // ended (a server that closes first leaves the client's port free at once). Sent to the
      // old fake peer it would meet the kernel's socket of the old connection, or be taken as
      // that connection again without an upstream of its own, and be reset. It gets a flow of
      // its own; the old fake peer stays reserved until it idles out.
      flow->retired = true;
      tcpByApp_.erase(it);
      // Its application side is gone: the old connection's relay need not wait for its idle end.
      if (flow->open && flow->stream) flow->stream->close();
    }
    // Only a fresh SYN opens a flow; stray segments of forgotten flows are dropped.
    if (!syn) return;
    if (pendingTcp_ >= kMaxPendingTcp) return;
    auto flow = allocate(p, isV4(p));
    if (!flow) return;
    flow->pending = true;
    ++pendingTcp_;
    flow->lastSeen = Clock::now();
    flow->synSequence = p.tcpSequence;
    rewriteIpPacket(packet, p, flow->fake, flow->fakePort, gateway, listenPort, checksum);
    flow->heldSyn.assign(packet.begin(), packet.end());
    flow->synHeader = header;
    // The connection's strand, shared by its socket (once accepted) and its relay.
    auto strand = asio::make_strand(ex_);
    flow->stream = std::make_shared<DeferredSocketStream>(strand);
    hold.unlock();
    connect(flow, strand);
  }

  // Hands the connection to the instance now; the SYN goes on to the kernel only once the
  // outbound has reached its upstream, else the application gets a reset ("refused").
  void connect(const std::shared_ptr<TcpFlow>& flow, asio::any_io_executor strand) {
    std::weak_ptr<TunInboundLinux> weak = weak_from_this();
    std::weak_ptr<TcpFlow> weakFlow = flow;
    auto link = Link::ofStream(flow->stream, [weak, weakFlow](const Status& s) {
      auto self = weak.lock();
      if (!self) return;
      bool ok = s.ok();
      asio::post(self->strand_, [self, weakFlow, ok] {
        if (auto f = weakFlow.lock()) self->upstreamAnswered(f, ok);
      });
    });
    Context context{config_.tag, Destination{Network::tcp, flow->destination.to_string(), flow->destinationPort}, nullptr};
    dispatch_(std::move(context), link, strand);
  }

  void upstreamAnswered(const std::shared_ptr<TcpFlow>& flow, bool ok) {
    std::vector<unsigned char> packet;
    TunPacketHeader header;
    {
      std::lock_guard hold(mu_);
      if (closed_) return;
      if (flow->pending) {
        flow->pending = false;
        --pendingTcp_;
      }
      // A retired flow's application has moved on to a new connection: nothing is sent for it.
      if (flow->retired) {
        flow->heldSyn.clear();
        return;
      }
      if (ok) {
        flow->open = true;
        packet.swap(flow->heldSyn);
        header = flow->synHeader;
      } else {
        tcpByApp_.erase(appKey(*flow));
        tcpByFake_.erase({flow->fake, flow->fakePort});
      }
    }
    if (!ok) packet = buildTcpReset(flow->destination, flow->destinationPort, flow->app, flow->appPort, flow->synSequence + 1);
    writeToDevice(header, packet);
  }

  // Under mu_.
  std::shared_ptr<TcpFlow> allocate(const IpPacket& p, bool v4) {
    const std::size_t span = kFakeHosts * (65536 - kFirstFakePort);
    for (std::size_t tries = 0; tries < span; ++tries) {
      std::size_t at = cursor_++ % span;
      std::size_t host = at / (65536 - kFirstFakePort) + 1;
      std::uint16_t port = static_cast<std::uint16_t>(kFirstFakePort + at % (65536 - kFirstFakePort));
      ip::address fake;
      if (v4) {
        auto b = fake4_.to_v4().to_bytes();
        b[3] = static_cast<unsigned char>(b[3] + host);
        fake = ip::address_v4(b);
      } else {
        auto b = fake6_.to_v6().to_bytes();
        b[15] = static_cast<unsigned char>(host);
        fake = ip::address_v6(b);
      }
      if (tcpByFake_.count({fake, port})) continue;
      auto f = std::make_shared<TcpFlow>();
      f->app = p.source;
      f->appPort = p.sourcePort;
      f->destination = p.destination;
      f->destinationPort = p.destinationPort;
      f->fake = fake;
      f->fakePort = port;
      tcpByApp_[{p.source, p.sourcePort, p.destination, p.destinationPort}] = f;
      tcpByFake_[{fake, port}] = f;
      return f;
    }
    return nullptr;
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<TunInboundLinux> self, ip::tcp::acceptor* acceptor) {
    for (;;) {
      ip::tcp::socket socket(self->strand_);
      auto [ec] = co_await acceptor->async_accept(socket, nothrow);
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || self->isClosed()) co_return;
      if (ec) continue;
      self->accepted(std::move(socket));
    }
  }

  void accepted(ip::tcp::socket socket) {
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) return;
    std::shared_ptr<DeferredSocketStream> stream;
    {
      std::lock_guard hold(mu_);
      auto it = tcpByFake_.find({peer.address(), peer.port()});
      if (it != tcpByFake_.end()) stream = it->second->stream;
    }
    if (!stream) return;  // not one of ours: the socket closes
    socket.set_option(ip::tcp::no_delay(true), ec);
    auto protocol = peer.protocol();
    int fd = socket.release(ec);
    if (ec) return;
    stream->attach(protocol, fd);
  }

  void handleUdp(std::span<unsigned char> packet, const IpPacket& p) {
    FlowKey key{p.source, p.sourcePort, p.destination, p.destinationPort};
    auto payload = packet.subspan(p.l4Offset + 8);
    std::shared_ptr<TunUdpFlow> flow, evicted;
    bool fresh = false;
    {
      std::lock_guard hold(mu_);
      auto it = udp_.find(key);
      if (it != udp_.end()) {
        flow = it->second;
      } else {
        if (udp_.size() >= kMaxUdpFlows) evicted = quietestUdp();
        flow = std::make_shared<TunUdpFlow>(weak_from_this(), key);
        udp_[key] = flow;
        fresh = true;
      }
    }
    if (evicted) evicted->close();
    flow->push(payload);
    if (fresh) {
      Context context{config_.tag, Destination{Network::udp, p.destination.to_string(), p.destinationPort}, nullptr};
      dispatch_(std::move(context), Link::ofPackets(flow), asio::any_io_executor());
    }
  }

  // Under mu_: the UDP flow that has been quiet longest, taken out of the table.
  std::shared_ptr<TunUdpFlow> quietestUdp() {
    auto quietest = udp_.begin();
    for (auto it = udp_.begin(); it != udp_.end(); ++it)
      if (it->second->lastActive() < quietest->second->lastActive()) quietest = it;
    auto flow = std::move(quietest->second);
    udp_.erase(quietest);
    return flow;
  }

  static asio::awaitable<void> sweepLoop(std::shared_ptr<TunInboundLinux> self) {
    for (;;) {
      self->sweeper_.expires_after(std::chrono::seconds(15));
      auto [ec] = co_await self->sweeper_.async_wait(nothrow);
      if (ec || self->isClosed()) co_return;
      auto now = Clock::now();
      std::vector<std::shared_ptr<TunUdpFlow>> idle;
      {
        std::lock_guard hold(self->mu_);
        for (auto it = self->tcpByFake_.begin(); it != self->tcpByFake_.end();) {
          if (now - it->second->lastSeen > kFlowIdle) {
            if (std::exchange(it->second->pending, false)) --self->pendingTcp_;
            auto app = self->tcpByApp_.find(appKey(*it->second));
            if (app != self->tcpByApp_.end() && app->second == it->second) self->tcpByApp_.erase(app);
            it = self->tcpByFake_.erase(it);
          } else {
            ++it;
          }
        }
        for (const auto& [key, flow] : self->udp_)
          if (now - flow->lastActive() > kUdpIdle) idle.push_back(flow);
      }
      // Closing ends the flow's reader, and with it the outbound's side of the flow.
      for (auto& flow : idle) flow->close();
    }
  }

  static FlowKey appKey(const TcpFlow& f) { return {f.app, f.appPort, f.destination, f.destinationPort}; }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  InboundConfig config_;
  Dispatch dispatch_;
  std::unique_ptr<TunDevice> device_;
  std::unique_ptr<DnsLeakGuard> dnsGuard_;
  asio::posix::stream_descriptor descriptor_;
  ip::tcp::acceptor acceptor4_, acceptor6_;
  std::uint16_t port4_ = 0, port6_ = 0;
  asio::steady_timer sweeper_;
  ip::address fake4_, fake6_;

  std::mutex mu_;
  bool closed_ = false;
  int fd_ = -1;
  std::size_t cursor_ = 0;
  std::size_t pendingTcp_ = 0;  // flows whose SYN is held
  std::map<FlowKey, std::shared_ptr<TcpFlow>> tcpByApp_;
  std::map<FakeKey, std::shared_ptr<TcpFlow>> tcpByFake_;
  std::map<FlowKey, std::shared_ptr<TunUdpFlow>> udp_;
};

asio::awaitable<error_code> TunUdpFlow::writePacket(asio::const_buffer packet) {
  auto owner = owner_.lock();
  if (!owner) co_return asio::error::shut_down;
  touch();
  const auto& [app, appPort, destination, destinationPort] = key_;
  auto bytes = buildUdpPacket(destination, destinationPort, app, appPort,
                              std::span(static_cast<const unsigned char*>(packet.data()), packet.size()));
  owner->writeToDevice(TunPacketHeader{}, bytes);
  co_return error_code{};
}

void TunUdpFlow::close() {
  Waiter w;
  {
    std::lock_guard hold(mu_);
    if (closed_) return;
    closed_ = true;
    w = std::move(reader_);
  }
  std::move(w).resume();
  if (auto owner = owner_.lock()) owner->forgetUdp(key_, this);
}

}  // namespace

Result<std::shared_ptr<TunInbound>> TunInbound::start(asio::any_io_executor executor, const InboundConfig& config,
                                                      Dispatch dispatch) {
  auto inbound = std::make_shared<TunInboundLinux>(executor, config, std::move(dispatch));
  if (auto s = inbound->open(); !s) return Error::wrap("tun inbound \"" + config.tun.name + "\"", s.error());
  return std::shared_ptr<TunInbound>(inbound);
}

}  // namespace quillon::core
