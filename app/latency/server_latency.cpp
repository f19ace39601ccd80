/*
 * Runs latency requests for servers from a queue, a limited number at a time. measure records a
 * server in _pending and _queue, _drain starts it when a slot is free, and _run awaits the
 * outcome, stores it, completes the waiting future and drains again. _pending covers a server from
 * queueing to completion, _cancels only while it runs. This shared state has no lock, so calls,
 * timer callbacks and coroutine resumptions need to stay on one thread.
 */
#include "app/latency/server_latency.h"

#include <limits>
#include <set>

#include "app/vpn/native_vpn.h"

namespace quillon {

namespace {

struct Endpoint {
  std::string host;
  int64_t port;
};

// The first server entry of the outbound object: where the engine should connect to.
std::optional<Endpoint> endpointOf(const Node& node) {
  Json outbound;
  // A node whose outbound cannot be produced counts as one without an endpoint instead of failing
  // the queue.
  try {
    outbound = node.outbound();
  } catch (...) {
    return std::nullopt;
  }
  if (!outbound.is_object()) return std::nullopt;
  const auto settings = outbound.find("settings");
  if (settings == outbound.end() || !settings->is_object()) return std::nullopt;
  const auto vnext = settings->find("vnext");
  if (vnext == settings->end() || !vnext->is_array() || vnext->empty() || !vnext->front().is_object())
    return std::nullopt;
  const Json& entry = vnext->front();
  const auto address = entry.find("address");
  const auto port = entry.find("port");
  if (address == entry.end() || !address->is_string() || address->get_ref<const std::string&>().empty())
    return std::nullopt;
  if (port == entry.end() || !port->is_number_integer()) return std::nullopt;
  // An unsigned number above 65535 becomes 0 before any conversion to a signed type, and the range
  // check then rejects it: 70000 gives none, 443 passes.
  const int64_t number = port->is_number_unsigned() && port->get<uint64_t>() > 65535 ? 0 : port->get<int64_t>();
  if (number < 1 || number > 65535) return std::nullopt;
  return Endpoint{address->get<std::string>(), number};
}

// Both parameters are taken by value because the coroutine still needs them after it is suspended.
// A failed reply, a cancel or a malformed answer all end as none, so callers need no error path.
async::Future<std::optional<int64_t>> millisecondsOf(async::Future<Json> reply, std::shared_ptr<bool> cancelled) {
  Json answer;
  try {
    answer = co_await reply;
  } catch (...) {
    co_return std::nullopt;
  }
  if (*cancelled || !answer.is_object()) co_return std::nullopt;
  const auto direct = answer.find("direct");
  const auto milliseconds = answer.find("milliseconds");
  if (direct == answer.end() || !direct->is_boolean() || !direct->get<bool>()) co_return std::nullopt;
  if (milliseconds == answer.end() || !milliseconds->is_number_integer()) co_return std::nullopt;
  // The unsigned case is tested first, since a value above the int64_t maximum would turn negative
  // when converted.
  if (milliseconds->is_number_unsigned()) {
    const uint64_t value = milliseconds->get<uint64_t>();
    if (value > uint64_t(std::numeric_limits<int64_t>::max())) co_return std::nullopt;
    co_return int64_t(value);
  }
  const int64_t value = milliseconds->get<int64_t>();
  if (value < 0) co_return std::nullopt;
  co_return value;
}

// The measurements are already queued or running, so awaiting them one after another does not
// serialise them. An empty list completes at once.
async::Future<void> waitForAll(std::vector<async::Future<void>> measurements) {
  for (const auto& m : measurements) co_await m;
}

// One running measurement: the outcome the queue waits for, ended by the answer, the
// time limit or a cancel, whichever comes first.
struct Run {
  // The timer, a cancel and a late answer may each resolve this, so the first outcome has to be
  // the one that stays.
  async::Promise<std::optional<int64_t>> outcome;
  std::shared_ptr<Timer> timer;
  std::function<void()> cancelAttempt;

  void cancel() {
    // The timer is null until _run has scheduled it and again after _run has reset it.
    if (timer) timer->cancel();
    cancelAttempt();
    outcome.resolve(std::nullopt);
  }
};

}  // namespace

std::vector<ServerRef> serverRefs(const std::shared_ptr<const Subscription>& subscription) {
  std::vector<ServerRef> refs;
  if (!subscription) return refs;
  refs.reserve(subscription->nodes.size());
  // Each reference points to the node but owns the whole subscription, so one kept server keeps
  // all its nodes alive.
  for (const Node& node : subscription->nodes) refs.emplace_back(subscription, &node);
  return refs;
}

LatencyAttempt latencyAttempt(const Node& node, const LatencyRequest& request) {
  const std::optional<Endpoint> endpoint = endpointOf(node);
  if (!endpoint) return LatencyAttempt{async::ready(std::optional<int64_t>()), [] {}};
  auto cancelled = std::make_shared<bool>(false);
  // A request that throws right away becomes a rejected future, so millisecondsOf handles it like
  // a failed reply.
  async::Future<Json> reply = [&] {
    try {
      return request(Json{{"host", endpoint->host}, {"port", endpoint->port}});
    } catch (...) {
      async::Promise<Json> failed;
      failed.reject(std::current_exception());
      return failed.future();
    }
  }();
  return LatencyAttempt{millisecondsOf(reply, cancelled), [cancelled] { *cancelled = true; }};
}

// The constructor is private, which rules out make_shared; shared ownership is required because
// _run calls shared_from_this.
std::shared_ptr<ServerLatency> ServerLatency::create(LatencyRequest request, std::shared_ptr<Scheduler> scheduler) {
  return std::shared_ptr<ServerLatency>(new ServerLatency(std::move(request), std::move(scheduler)));
}

std::shared_ptr<ServerLatency> ServerLatency::create() {
  return create([](Json arguments) { return NativeVpn::invoke(QStringLiteral("measureLatency"), std::move(arguments)); },
                systemScheduler());
}

ServerLatency::ServerLatency(LatencyRequest request, std::shared_ptr<Scheduler> scheduler)
    : _request(std::move(request)), _scheduler(std::move(scheduler)) {}

async::Future<void> ServerLatency::measure(ServerRef server) {
  if (_disposed || !server) return async::ready();
  const Node* key = server.get();
  if (const auto it = _pending.find(key); it != _pending.end()) return it->second.done.future();
  async::Promise<void> done;
  // The entry must exist before _drain, which may start the server and look it up. The local
  // promise still gives a valid future if the entry is erased by then.
  _pending.emplace(key, Pending{server, done});
  _queue.push_back(std::move(server));
  _notify();
  _drain();
  return done.future();
}

async::Future<void> ServerLatency::measureAll(std::vector<ServerRef> servers) {
  std::set<const Node*> seen;
  std::vector<async::Future<void>> measurements;
  // Nulls and repeated pointers are skipped: the list A, A, null, B leads to two measurements.
  for (ServerRef& server : servers)
    if (server && seen.insert(server.get()).second) measurements.push_back(measure(std::move(server)));
  return waitForAll(std::move(measurements));
}

void ServerLatency::retain(const std::vector<ServerRef>& servers) {
  if (_disposed) return;
  std::map<const Node*, ServerRef> kept;
  for (const ServerRef& server : servers)
    if (server) kept.emplace(server.get(), server);
  // Replaced before the sweeps below, because _isRetained reads it. Dropped servers that are still
  // queued stay there until _drain reaches them.
  _retained = std::move(kept);
  std::erase_if(_results, [this](const auto& entry) { return !_isRetained(entry.first); });
  // The cancels are collected first and called afterwards: a cancel can resume _run, which erases
  // from _cancels and would disturb the loop.
  std::vector<std::function<void()>> gone;
  for (const auto& [server, cancel] : _cancels)
    if (!_isRetained(server)) gone.push_back(cancel);
  for (auto& cancel : gone) cancel();
}

// An outer none means no finished measurement is kept; a result whose milliseconds are none means
// it was tried and failed.
std::optional<LatencyResult> ServerLatency::result(const Node* server) const {
  const auto it = _results.find(server);
  if (it == _results.end()) return std::nullopt;
  return it->second.second;
}

bool ServerLatency::measuring(const Node* server) const { return _pending.count(server) != 0; }

void ServerLatency::dispose() {
  // Set first, so that a _run resumed by the cancels below stores no result and starts nothing.
  // The maps are moved out before their callbacks run, since those can reach back into the
  // members.
  _disposed = true;
  _queue.clear();
  auto cancels = std::move(_cancels);
  _cancels.clear();
  for (auto& [server, cancel] : cancels) cancel();
  auto pending = std::move(_pending);
  _pending.clear();
  for (auto& [server, entry] : pending) entry.done.resolve();
  _listeners.clear();
}

void ServerLatency::_drain() {
  while (!_disposed && _running < kMaxRunning && !_queue.empty()) {
    ServerRef server = std::move(_queue.front());
    _queue.pop_front();
    // A server dropped while queued takes no slot, but its waiters are still completed. Its entry
    // is erased before the promise resolves, so a new measure from there starts afresh.
    if (_isRetained(server.get())) {
      ++_running;
      _run(std::move(server));
    } else if (const auto it = _pending.find(server.get()); it != _pending.end()) {
      async::Promise<void> done = it->second.done;
      _pending.erase(it);
      done.resolve();
    }
  }
}

async::Future<void> ServerLatency::_run(ServerRef server) {
  // The queue may be dropped by its owner while measurements run.
  const std::shared_ptr<ServerLatency> self = shared_from_this();
  const Node* key = server.get();
  LatencyAttempt attempt = latencyAttempt(*server, _request);
  auto run = std::make_shared<Run>();
  run->cancelAttempt = attempt.cancel;
  _cancels[key] = [run] { run->cancel(); };
  // The time limit takes the same path as a cancel, so a server that does not answer in time ends
  // with none.
  run->timer = _scheduler->after(kTimeout, [run] { run->cancel(); });
  attempt.value.then([run](const async::Future<std::optional<int64_t>>& done) {
    run->outcome.resolve(done.failed() ? std::nullopt : done.get());
  });

  const std::optional<int64_t> value = co_await run->outcome.future();

  // Also breaks the cycle between the run and its timer's callback.
  run->timer->cancel();
  run->timer.reset();
  attempt.cancel();
  _cancels.erase(key);
  // A none outcome is stored too, but a server dropped during its measurement leaves no result
  // behind.
  if (!_disposed && _isRetained(key)) _results[key] = {server, LatencyResult{value}};
  if (const auto it = _pending.find(key); it != _pending.end()) {
    async::Promise<void> done = it->second.done;
    _pending.erase(it);
    done.resolve();
  }
  // The slot is given back before _drain: with six servers queued, four start at once and the
  // fifth starts here when the first one ends.
  --_running;
  if (!_disposed) {
    _notify();
    _drain();
  }
}

void ServerLatency::_notify() {
  if (!_disposed) _listeners.notify();
}

}  // namespace quillon
