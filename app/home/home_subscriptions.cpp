// Adding, removing and refreshing subscriptions, and measuring their servers: the list
// operations the home screen needs (pasted text and links, the card's buttons).

#include "app/errors/errors.h"
#include "app/home/home_controller.h"
#include "app/model/secrets.h"
#include "app/model/uri.h"
#include "app/services/subscription_address.h"

namespace quillon {

namespace {

// Bounds an index to the list: 7 of 3 gives 2, and -1 gives 0. For an empty list the 0 points at
// nothing, so callers check for emptiness before indexing.
int clampIndex(int i, size_t size) { return size == 0 ? 0 : std::clamp(i, 0, int(size) - 1); }

// Tells errors worth repeating from final ones by rethrowing to reach the type. Status 0, 408, 429
// and 500 upwards count, so 503 is repeated and 404 is not; an exception other than ApiError is
// final.
bool transient(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    const int code = e.statusCode();
    return code == 0 || code == 408 || code == 429 || code >= 500;
  } catch (...) {
  }
  return false;
}

}  // namespace

// Swaps in a downloaded version and carries the server choice over to it. Neither saves nor
// notifies: _refreshLinked() calls persist() and rebuildAll() afterwards.
void HomeController::replaceSubscription(int index, Subscription fresh) {
  if (index < 0 || index >= int(_subscriptions.size())) return;
  // Shares ownership, so the old version outlives the overwriting of its slot below.
  const SubscriptionRef old = _subscriptions[size_t(index)];
  const bool isCurrent = index == _selectedSubscription;
  std::optional<Node> previous;
  // The current subscription is asked for its live selection, the others for the server remembered
  // under their id.
  if (isCurrent && !old->nodes.empty()) {
    previous = *selectedNodeOf(*old);
  } else if (auto it = _selectedNodes.find(old->id); it != _selectedNodes.end()) {
    previous = it->second;
  }
  // Without an earlier choice the first server is taken. A negative index means that the earlier
  // server is not in the new list.
  int newIndex = previous ? refreshedNodeIndex(*previous, fresh.nodes) : 0;
  if (newIndex < 0) {
    if (isCurrent && wantsConnection()) {
      // The connected server stays visible and selected until the user picks another.
      fresh.nodes.push_back(*previous);
      newIndex = int(fresh.nodes.size()) - 1;
    } else {
      // May point at nothing when the new list is empty, which the check before the last statement
      // covers.
      newIndex = 0;
    }
    _notice = QStringLiteral(
        "Выбранный сервер отсутствует в обновлённой подписке. Выберите сервер для следующего подключения.");
  }
  // Stored versions are immutable; whoever still holds the old reference keeps a consistent
  // snapshot.
  auto stored = std::make_shared<const Subscription>(std::move(fresh));
  _subscriptions[size_t(index)] = stored;
  if (isCurrent) _selectedServer = newIndex;
  // Remembered as a whole node, not as a position, since positions shift between downloads.
  if (!stored->nodes.empty())
    _selectedNodes.insert_or_assign(stored->id, stored->nodes[size_t(clampIndex(newIndex, stored->nodes.size()))]);
}

async::Future<void> HomeController::add(QString text) { return _add(std::move(text)); }

// Takes a connect link, an https address or pasted server text. A new source is obtained, appended
// and, unless a connection is wanted, selected; a known one is just selected. Download and parsing
// come before the list is touched, so their failure leaves it as it was.
async::Future<void> HomeController::_add(QString text) {
  const QString trimmed = text.trimmed();
  QString source = trimmed;
  if (const std::optional<QString> linked = subscriptionFromConnectLink(trimmed)) source = *linked;
  int found = -1;
  // Subscriptions without an address match nothing, so the same server text pasted twice is added
  // twice.
  for (size_t i = 0; i < _subscriptions.size(); ++i)
    if (_subscriptions[i]->url == source) found = int(i);
  if (found < 0) {
    Subscription added;
    if (source.startsWith(QStringLiteral("https://"))) {
      const async::Future<Subscription> downloaded = _env.download(source, std::nullopt);
      added = co_await downloaded;
    } else {
      // Pasted text brings no id, yet cards, remembered servers and progress marks are keyed by
      // one.
      added.id = randomSecret();
      added.name = QStringLiteral("Личная подписка");
      added.nodes = parseSubscription(trimmed);
    }
    _subscriptions.push_back(std::make_shared<const Subscription>(std::move(added)));
    // While a connection is wanted the selection stays put, so the screen keeps showing the server
    // in use.
    if (!wantsConnection()) {
      _selectedSubscription = int(_subscriptions.size()) - 1;
      _selectedServer = 0;
    }
    const async::Future<void> persisted = persist();
    co_await persisted;
    rebuildAll();
    co_return;
  }
  if (!wantsConnection() && found != _selectedSubscription) {
    const Subscription& s = *_subscriptions[size_t(found)];
    _selectedSubscription = found;
    // Returns to the server last used in this subscription. If it has none, or the node is gone
    // and the index is -1, the first one is taken.
    auto chosen = _selectedNodes.find(s.id);
    _selectedServer =
        chosen == _selectedNodes.end() ? 0 : clampIndex(refreshedNodeIndex(chosen->second, s.nodes), s.nodes.size());
    const async::Future<void> persisted = persist();
    co_await persisted;
  }
  _notice = QStringLiteral("Подписка уже добавлена");
  rebuildAll();
}

async::Future<void> HomeController::addDialog() { return _addDialog(); }

async::Future<void> HomeController::_addDialog() {
  const async::Future<QVariant> asked = ask(QStringLiteral("import"), {});
  const QVariant answer = co_await asked;
  // A dismissed dialog or blank input ends here without a message.
  if (answer.typeId() != QMetaType::QString || answer.toString().trimmed().isEmpty()) co_return;
  const QString text = answer.toString();
  const async::Future<void> added = guard([this, text] { return add(text); });
  co_await added;
}

// Erasing shifts the later positions, so the selection goes back to the first entry rather than
// silently pointing at a neighbour. An index out of range does nothing.
async::Future<void> HomeController::removeSubscription(int index) {
  if (index < 0 || index >= int(_subscriptions.size())) return async::ready();
  _subscriptions.erase(_subscriptions.begin() + index);
  _selectedSubscription = 0;
  _selectedServer = 0;
  rebuildAll();
  return persist();
}

async::Future<void> HomeController::refreshLinkedSubscription(SubscriptionRef s, bool manual) {
  return _refreshLinked(std::move(s), manual);
}

// Downloads one subscription again and settles the outcome in place: success replaces the entry,
// failure keeps the old one. A second call for the same id returns at once while the first runs.
async::Future<void> HomeController::_refreshLinked(SubscriptionRef s, bool manual) {
  if (!s->url || _refreshingSubscriptions.count(s->id)) co_return;
  const QString id = s->id;
  const QString url = *s->url;
  _refreshingSubscriptions.insert(id);
  Q_EMIT subscriptionsChanged();
  // The list can change during the download, so the entry is looked up again by id and address
  // instead of trusting an old index. -1 means it was removed or got another address.
  auto listedAt = [this, id, url] {
    for (size_t i = 0; i < _subscriptions.size(); ++i)
      if (_subscriptions[i]->id == id && _subscriptions[i]->url == url) return int(i);
    return -1;
  };
  try {
    const async::Future<Subscription> downloaded = _env.download(url, *s);
    Subscription fresh = co_await downloaded;
    const int at = listedAt();
    // A result for a vanished entry is dropped; storing it would bring back what the user removed.
    if (_mounted && at >= 0) {
      replaceSubscription(at, std::move(fresh));
      const async::Future<void> persisted = persist();
      co_await persisted;
      std::erase_if(_pendingRefreshes, [&](const auto& e) { return e.first == id; });
      // Clears the message only if it is the one a failed refresh set, so an unrelated error stays
      // visible.
      if (_pendingRefreshes.empty() && _message && _message == _subscriptionRefreshError) _message.reset();
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (_mounted && listedAt() >= 0) {
      // Only addresses recognised by ownSubscriptionId() are repeated, and only after a passing
      // error.
      const bool own = ownSubscriptionId(url).has_value();
      const bool retried = own && transient(error);
      // Removed before being added again, so an id is queued once at most, and a final error takes
      // it off the queue.
      std::erase_if(_pendingRefreshes, [&](const auto& e) { return e.first == id; });
      if (retried) _pendingRefreshes.emplace_back(id, url);
      // Automatic repeats fail quietly; only a refresh the user asked for reports.
      if (manual) {
        _subscriptionRefreshError = QStringLiteral("Не удалось обновить ") + s->name +
                                    (retried ? QStringLiteral(". Повторим автоматически. Сохранённые серверы доступны.")
                                             : QStringLiteral(". Сохранённые серверы доступны."));
        _message = _subscriptionRefreshError;
      }
    }
  }
  // Reached after success and failure alike, because the handler does not rethrow. A mark left
  // behind would block later refreshes of this id.
  _refreshingSubscriptions.erase(id);
  rebuildAll();
}

async::Future<void> HomeController::retrySubscriptionRefreshes() { return _retryRefreshes(); }

async::Future<void> HomeController::_retryRefreshes() {
  // Iterates over a copy, since each refresh edits the queue while this loop is suspended.
  const auto queued = _pendingRefreshes;
  for (const auto& [id, url] : queued) {
    if (!_mounted) co_return;
    SubscriptionRef listed;
    for (const SubscriptionRef& s : _subscriptions)
      if (s->id == id && s->url == url) listed = s;
    // The subscription is gone or has a new address, so the queued repeat has lost its object.
    if (!listed) {
      std::erase_if(_pendingRefreshes, [&](const auto& e) { return e.first == id; });
      continue;
    }
    const async::Future<void> refreshed = refreshLinkedSubscription(listed);
    co_await refreshed;
  }
}

async::Future<void> HomeController::refreshAll() { return _refreshAll(); }

// Starts the update check, the account and the linked subscriptions before waiting for them, then
// waits for each one, even after a failure.
async::Future<void> HomeController::_refreshAll() {
  const async::Future<void> checked = _updates ? _updates->check(true) : async::ready();
  std::vector<async::Future<void>> running;
  running.push_back(refreshAccount(true));
  // Account subscriptions are left out because refreshAccount() covers them.
  for (const SubscriptionRef& s : _subscriptions)
    if (!s->quillon && s->url) running.push_back(refreshLinkedSubscription(s, true));
  std::exception_ptr failure;
  for (const async::Future<void>& f : running) {
    try {
      co_await f;
    } catch (...) {
      // Keeps the first failure and rethrows it at the end, so one error does not leave the
      // remaining futures unawaited.
      if (!failure) failure = std::current_exception();
    }
  }
  // A failed update check must not make the refresh itself look failed.
  try {
    co_await checked;
  } catch (...) {
  }
  if (failure) std::rethrow_exception(failure);
}

async::Future<void> HomeController::measureSubscription(SubscriptionRef s) { return _measure(std::move(s)); }

async::Future<void> HomeController::_measure(SubscriptionRef s) {
  if (_measuringSubscriptions.count(s->id) || !_latency) co_return;
  const QString id = s->id;
  _measuringSubscriptions.insert(id);
  Q_EMIT subscriptionsChanged();
  std::vector<ServerRef> servers;
  for (size_t i = 0; i < s->nodes.size(); ++i) servers.push_back(refOf(s, int(i)));
  // Errors are swallowed so that the mark below is removed; otherwise the card would show
  // measuring for good and refuse another run.
  try {
    const async::Future<void> measured = _latency->measureAll(std::move(servers));
    co_await measured;
  } catch (...) {
  }
  _measuringSubscriptions.erase(id);
  Q_EMIT subscriptionsChanged();
}

void HomeController::receiveConnectLink(QString uri) {
  const std::optional<QString> url = subscriptionFromConnectLink(uri);
  if (!url) return;
  // Queued even if the import cannot start yet, and once only when the same link arrives
  // repeatedly.
  if (std::find(_pendingLinks.begin(), _pendingLinks.end(), *url) == _pendingLinks.end()) _pendingLinks.push_back(*url);
  detach(importConnectLinks());
}

// When the controller is not ready, is busy or already importing, the links just stay queued for a
// later call. The flag is set before the coroutine starts, so a second call cannot start a
// parallel import.
async::Future<void> HomeController::importConnectLinks() {
  if (!_ready || _busy || _importingLinks || !_mounted) return async::ready();
  _importingLinks = true;
  return _importLinks();
}

async::Future<void> HomeController::_importLinks() {
  // Checks the queue anew each round and so also takes links that arrive during an import.
  while (!_pendingLinks.empty() && _mounted) {
    // A copy, because the queue may grow and reallocate while add() is suspended.
    const QString link = _pendingLinks.front();
    try {
      const async::Future<void> added = add(link);
      co_await added;
      _notice = QStringLiteral("Подписка Quillon добавлена. Выберите сервер для подключения.");
    } catch (...) {
      _message =
          QStringLiteral("Не удалось добавить подписку по ссылке. Проверьте интернет и откройте ссылку повторно.");
    }
    rebuildAll();
    // Removed only after the attempt, so a repeat of the link arriving meanwhile is recognised as
    // a duplicate. Failed links go too: each gets one attempt, and the message asks to open it
    // again.
    if (!_pendingLinks.empty()) _pendingLinks.erase(_pendingLinks.begin());
  }
  _importingLinks = false;
}

}  // namespace quillon
