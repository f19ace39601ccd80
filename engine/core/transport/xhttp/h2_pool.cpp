/*
 * Shares HTTP/2 connections among sessions. acquire picks an open entry or dials a new one, and
 * returns a lease that counts as one session until it is destroyed. An entry leaves the pool when
 * its last lease ends and it takes no more sessions, or in pickLocked when it has been idle too
 * long or is unusable. No timer runs, so idle connections are noticed at the next acquire. Entries
 * in the pool have their counters changed under mu_.
 */
#include "core/transport/xhttp/h2_pool.h"

#include <random>

#include "core/transport/xhttp/xhttp_random.h"

namespace quillon::core::xhttp {

namespace {
// A connection without sessions for this long is not reused but closed.
constexpr auto kIdleTimeout = std::chrono::seconds(300);
}  // namespace

struct H2Pool::Entry {
  h2::ConnectionPtr connection;
  std::int64_t sessions = 0;        // leases held now
  std::int64_t reusesLeft = 0;      // further sessions it may take; < 0: unlimited
  std::int64_t requestsLeft = 0;    // < 0: unlimited
  std::chrono::steady_clock::time_point reusableUntil = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point idleSince;  // when its last session ended

  bool takesNewSessions(std::chrono::steady_clock::time_point now) const {
    // A used-up budget is 0 and an unlimited one is negative, so the tests against 0 let both
    // unlimited and remaining budgets through.
    return connection->usable() && reusesLeft != 0 && requestsLeft != 0 && now < reusableUntil;
  }
};

class H2Pool::EntryLease final : public Lease {
 public:
  EntryLease(std::shared_ptr<H2Pool> pool, std::shared_ptr<Entry> entry) : pool_(std::move(pool)), entry_(std::move(entry)) {}
  ~EntryLease() override {
    // The guard unlocks at the end of this body, before pool_ is destroyed, so the mutex still
    // exists even if this lease is the pool's last owner.
    std::lock_guard hold(pool_->mu_);
    --entry_->sessions;
    auto now = std::chrono::steady_clock::now();
    entry_->idleSince = now;
    // A connection that takes no more sessions goes once its last session is done.
    if (entry_->sessions == 0 && !entry_->takesNewSessions(now)) {
      entry_->connection->close();
      std::erase(pool_->entries_, entry_);
    }
  }
  const h2::ConnectionPtr& connection() const override { return entry_->connection; }
  void noteRequest() override {
    std::lock_guard hold(pool_->mu_);
    // Stops at 0, since going on to -1 would mean unlimited. At 0 new sessions are turned away,
    // but those holding a lease are not stopped.
    if (entry_->requestsLeft > 0) --entry_->requestsLeft;
  }

 private:
  std::shared_ptr<H2Pool> pool_;
  std::shared_ptr<Entry> entry_;
};

// The caller must hold mu_. Null means that a new connection should be dialled.
std::shared_ptr<H2Pool::Entry> H2Pool::pickLocked() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(entries_, [&](const auto& e) {
    bool idleTooLong = e->sessions == 0 && now - e->idleSince > kIdleTimeout;
    if (idleTooLong) e->connection->close();
    return idleTooLong || !e->connection->usable();
  });
  std::vector<std::shared_ptr<Entry>> open;
  for (const auto& e : entries_)
    if (e->takesNewSessions(now)) open.push_back(e);
  if (limits_.maxConcurrency.to > 0) {
    // A new connection once every open one carries its share of sessions.
    std::erase_if(open, [&](const auto& e) { return e->sessions >= limits_.maxConcurrency.from; });
    if (open.empty()) return nullptr;
  } else {
    std::int64_t most = limits_.maxConnections.to > 0 ? limits_.maxConnections.from : 1;
    // Dials in progress count too: with a limit of 4, 2 open and 1 opening make 3, so another is
    // dialled. With none open there is nothing to share, so null is returned even at the limit.
    if (static_cast<std::int64_t>(open.size()) + opening_ < most || open.empty()) return nullptr;
  }
  thread_local std::mt19937 gen{std::random_device{}()};
  return open[std::uniform_int_distribution<std::size_t>(0, open.size() - 1)(gen)];
}

asio::awaitable<Result<H2Pool::LeasePtr>> H2Pool::acquire(const ConnectionOpener& opener, CancelScopePtr scope,
                                                        CancelScopePtr connectionScope) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard hold(mu_);
    entry = pickLocked();
    if (entry) {
      // Counted under the same lock as the pick, so no other session can see the entry as idle or
      // less loaded in between.
      ++entry->sessions;
      if (entry->reusesLeft > 0) --entry->reusesLeft;
    }
  }
  if (!entry) {
    {
      std::lock_guard hold(mu_);
      ++opening_;
    }
    auto connection = co_await openConnection(opener, scope, connectionScope);
    {
      // The place is given up before the result is checked, so a failed dial releases it too.
      std::lock_guard hold(mu_);
      --opening_;
    }
    if (!connection) co_return connection.error();
    entry = std::make_shared<Entry>();
    entry->connection = *connection;
    entry->sessions = 1;
    auto reuses = pick(limits_.cMaxReuseTimes);
    // The opening session uses one turn: 3 leaves 2 more, and 1 leaves 0, which bars further
    // sessions. A pick of 0 is stored as -1, unlimited.
    entry->reusesLeft = reuses > 0 ? reuses - 1 : -1;
    auto requests = pick(limits_.hMaxRequestTimes);
    entry->requestsLeft = requests > 0 ? requests : -1;
    auto seconds = pick(limits_.hMaxReusableSecs);
    if (seconds > 0) entry->reusableUntil = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::lock_guard hold(mu_);
    entries_.push_back(entry);
  }
  co_return LeasePtr(std::make_shared<EntryLease>(shared_from_this(), entry));
}

asio::awaitable<Result<h2::ConnectionPtr>> H2Pool::openConnection(const ConnectionOpener& opener, CancelScopePtr scope,
                                                                 CancelScopePtr connectionScope) {
  auto transport = co_await opener(scope);
  if (!transport) co_return transport.error();
  StreamPtr secured = *transport;
  CancelScopePtr life = connectionScope->child();
  auto connection = co_await h2::Connection::start(secured, life);
  co_return connection;
}

std::size_t H2Pool::connections() const {
  std::lock_guard hold(mu_);
  return entries_.size();
}

}  // namespace quillon::core::xhttp
