#pragma once
// How long a connection to each server takes, measured by the engine outside the tunnel:
// at most four measurements at once, each bounded to four seconds, one result per server
// for as long as the server is in the app's lists.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/async/future.h"
#include "app/model/json.h"
#include "app/model/node.h"
#include "app/model/subscription.h"
#include "app/timing/listeners.h"
#include "app/timing/scheduler.h"

namespace quillon {

// A server as the latency queue knows it: by identity, not by content, so that a
// refreshed list (new objects) starts without results. Holding the reference keeps the
// identity from being reused while a result is kept for it.
using ServerRef = std::shared_ptr<const Node>;

// The servers of a subscription as references that share its lifetime.
std::vector<ServerRef> serverRefs(const std::shared_ptr<const Subscription>& subscription);

struct LatencyResult {
  std::optional<int64_t> milliseconds;  // none: the server could not be measured
  bool operator==(const LatencyResult&) const = default;
};

// One engine request "measureLatency" with the given arguments.
using LatencyRequest = std::function<async::Future<Json>(Json arguments)>;

// A measurement in flight. cancel only makes its outcome count as none; the engine
// request itself runs on.
struct LatencyAttempt {
  async::Future<std::optional<int64_t>> value;
  std::function<void()> cancel;
};

LatencyAttempt latencyAttempt(const Node& node, const LatencyRequest& request);

class ServerLatency : public std::enable_shared_from_this<ServerLatency> {
 public:
  static constexpr std::chrono::milliseconds kTimeout{4000};
  static constexpr int kMaxRunning = 4;

  static std::shared_ptr<ServerLatency> create(LatencyRequest request, std::shared_ptr<Scheduler> scheduler);
  // Measured by the app's engine, on the system's timers.
  static std::shared_ptr<ServerLatency> create();

  // Completes when the server's measurement has ended; a server already queued or running
  // shares its measurement.
  async::Future<void> measure(ServerRef server);
  // Completes when every distinct server of the list has been measured.
  async::Future<void> measureAll(std::vector<ServerRef> servers);
  // The servers that still exist; the others lose their results and their measurements.
  void retain(const std::vector<ServerRef>& servers);

  std::optional<LatencyResult> result(const Node* server) const;
  bool measuring(const Node* server) const;  // queued or running

  Listeners::Id addListener(std::function<void()> listener) { return _listeners.add(std::move(listener)); }
  void removeListener(Listeners::Id id) { _listeners.remove(id); }

  void dispose();

 private:
  ServerLatency(LatencyRequest request, std::shared_ptr<Scheduler> scheduler);

  void _drain();
  async::Future<void> _run(ServerRef server);
  bool _isRetained(const Node* server) const { return !_retained || _retained->count(server) != 0; }
  void _notify();

  struct Pending {
    ServerRef server;
    async::Promise<void> done;
  };

  std::map<const Node*, std::pair<ServerRef, LatencyResult>> _results;
  std::map<const Node*, Pending> _pending;
  std::map<const Node*, std::function<void()>> _cancels;
  std::deque<ServerRef> _queue;
  std::optional<std::map<const Node*, ServerRef>> _retained;  // none until the first retain
  int _running = 0;
  bool _disposed = false;

  LatencyRequest _request;
  std::shared_ptr<Scheduler> _scheduler;
  Listeners _listeners;
};

}  // namespace quillon
