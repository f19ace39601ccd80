/*
 * Decides whether a newer release should be offered, and runs the timed or manual checks that find
 * one. A check loads the installation and the manifest, each under a time limit, lets chooseUpdate
 * pick a release, then compares that with the stored dismissal before it publishes an offer and a
 * status. The _checking flag admits one check at a time, and _nextCheck holds back automatic ones.
 * Load, parse and storage read failures all end in one place that shortens the wait. After dispose
 * a check still in flight runs to its end but changes no offer and notifies nobody.
 */
#include "app/app_updates.h"

#include <QRegularExpression>
#include <limits>

#include "app/errors/errors.h"
#include "app/model/json.h"
#include "app/model/uri.h"
#include "quillon/build_settings.h"

namespace quillon {

namespace {

constexpr qsizetype kMaxManifestChars = 65'536;
constexpr size_t kMaxReleases = 100;
// DateTime counts microseconds, so the waits below are seconds scaled to that unit and can be
// added directly: 21'600 s is 6 hours.
constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kAfterSuccess = 21'600 * kMicrosPerSecond;
constexpr int64_t kAfterFailure = 900 * kMicrosPerSecond;
constexpr int64_t kSnoozeFor = 86'400 * kMicrosPerSecond;

DateTime later(DateTime from, int64_t micros) { return DateTime{from.micros + micros}; }

// The file kind each platform installs from.
std::optional<QString> installerSuffix(const QString& platform) {
  if (platform == QStringLiteral("windows")) return QStringLiteral(".exe");
  if (platform == QStringLiteral("linux")) return QStringLiteral(".deb");
  return std::nullopt;
}

// The build number of a release, or 0 when it is not an integer above 0.
int64_t positiveInteger(const Json& value) {
  // Values above the int64_t maximum become 0 instead of wrapping to a negative build. A real such
  // as 120.5 matches neither branch and also gives 0.
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    return n > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(n);
  }
  if (value.is_number_integer() && value.get<int64_t>() > 0) return value.get<int64_t>();
  return 0;
}

// Turns an exception thrown before the operation has returned a future into a failed future, so
// _limited cleans up its timer and deadline the same way for both kinds of failure.
template <typename T>
async::Future<T> started(const std::function<async::Future<T>()>& operation) {
  try {
    return operation();
  } catch (...) {
    async::Promise<T> failed;
    failed.reject(std::current_exception());
    return failed.future();
  }
}

}  // namespace

QString UpdateOffer::identity() const {
  return channel + QStringLiteral(":") + version + QStringLiteral(":") + QString::number(build);
}

QString UpdateOffer::label() const {
  if (version.isEmpty()) return QStringLiteral("Сборка ") + QString::number(build);
  return version + QStringLiteral(" (") + QString::number(build) + QStringLiteral(")");
}

int compareUpdateVersion(const QString& a, const QString& b) {
  // ASCII digits only, and \z: "$" would let a trailing line break through.
  static const QRegularExpression pattern(QStringLiteral(R"(^([0-9]{1,6})\.([0-9]{1,6})\.([0-9]{1,6})\z)"));
  const auto ma = pattern.match(a);
  const auto mb = pattern.match(b);
  if (!ma.hasMatch() || !mb.hasMatch()) throw FormatError(QStringLiteral("version"));
  // Group 0 is the whole match, so the numbers are groups 1 to 3. They compare as integers:
  // "1.10.0" against "1.9.3" gives 1, because 10 is above 9, where a text comparison would say the
  // opposite. Six digits at most keep toInt within range.
  for (int i = 1; i <= 3; ++i) {
    const int x = ma.captured(i).toInt();
    const int y = mb.captured(i).toInt();
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<QString> updateUrl(const QString& text, const UpdateInstall& install) {
  Uri uri;
  try {
    uri = Uri::parse(text);
  } catch (const FormatError&) {
    return std::nullopt;
  }
  // A query or fragment is refused too, so the path checked below is all that follows the host.
  if (uri.scheme != QStringLiteral("https") || !uri.hasAuthority || uri.hasUserInfo || uri.query || uri.fragment)
    return std::nullopt;
  if (uri.port != -1 && uri.port != 443) return std::nullopt;
  // Only the configured host is lowered here, so the match relies on uri.host being lower case
  // already.
  if (uri.host != QString::fromLatin1(settings::kServiceHost).toLower()) return std::nullopt;
  const std::optional<QString> suffix = installerSuffix(install.platform);
  if (!suffix) return std::nullopt;
  if (!uri.path.startsWith(QStringLiteral("/downloads/") + install.platform + QStringLiteral("/")) ||
      !uri.path.endsWith(*suffix))
    return std::nullopt;
  // Checked as decoded, since that is what a server may act on: "%2F" and "%5C" hide
  // separators, ".." climbs out of the downloads.
  for (const QString& piece : uri.path.mid(1).split(u'/')) {
    const std::optional<QString> segment = percentDecode(piece);
    if (!segment || *segment == QStringLiteral("..") || segment->contains(u'/') || segment->contains(u'\\'))
      return std::nullopt;
  }
  return text;
}

std::optional<UpdateOffer> chooseUpdate(const QString& manifest, const UpdateInstall& install) {
  // The length is tested before parsing, so an oversized manifest costs no conversion or parse.
  if (manifest.size() > kMaxManifestChars) throw FormatError(QStringLiteral("manifest too large"));
  const std::optional<Json> document = parseJson(toUtf8(manifest));
  if (!document || !document->is_object()) throw FormatError(QStringLiteral("manifest"));
  const auto schema = document->find("schema");
  const auto releases = document->find("releases");
  // The end() tests must come before the dereferences in this chain. A wrong envelope fails the
  // whole manifest, while a bad single release below is merely skipped.
  if (schema == document->end() || !schema->is_number() || *schema != 1 || releases == document->end() ||
      !releases->is_array() || releases->size() > kMaxReleases)
    throw FormatError(QStringLiteral("manifest"));

  std::optional<UpdateOffer> best;
  for (const Json& release : *releases) {
    if (!release.is_object()) continue;
    if (textMember(release, "platform") != install.platform || textMember(release, "channel") != install.channel ||
        textMember(release, "architecture") != install.architecture)
      continue;
    const std::optional<QString> version = textMember(release, "version");
    const std::optional<QString> url = textMember(release, "url");
    const auto buildMember = release.find("build");
    const int64_t build = buildMember == release.end() ? 0 : positiveInteger(*buildMember);
    if (!version || !url || build == 0) continue;
    int againstInstalled = 0;
    try {
      againstInstalled = compareUpdateVersion(*version, install.version);
    } catch (const FormatError&) {
      continue;
    }
    // With 1.4.2 build 100 installed, 1.4.2 build 101 and 1.4.3 build 1 pass, while 1.4.1 build
    // 500 does not: the build counts only between equal versions. An unknown installed build is 0,
    // so a release of the same version passes.
    if (againstInstalled < 0 || (againstInstalled == 0 && build <= install.build)) continue;
    const std::optional<QString> address = updateUrl(*url, install);
    if (!address) continue;
    if (best) {
      // Cannot throw here, as both versions already passed the comparison above. On a full tie the
      // earlier release in the manifest stays.
      const int againstBest = compareUpdateVersion(*version, best->version);
      if (againstBest < 0 || (againstBest == 0 && build <= best->build)) continue;
    }
    best = UpdateOffer{*version, install.channel, build, *address};
  }
  return best;
}

std::shared_ptr<AppUpdates> AppUpdates::create(LoadInstall loadInstall, LoadManifest loadManifest, Read read,
                                               Write write, std::shared_ptr<Scheduler> scheduler) {
  return std::shared_ptr<AppUpdates>(new AppUpdates(std::move(loadInstall), std::move(loadManifest), std::move(read),
                                                    std::move(write), std::move(scheduler)));
}

AppUpdates::AppUpdates(LoadInstall loadInstall, LoadManifest loadManifest, Read read, Write write,
                       std::shared_ptr<Scheduler> scheduler)
    : _loadInstall(std::move(loadInstall)),
      _loadManifest(std::move(loadManifest)),
      _read(std::move(read)),
      _write(std::move(write)),
      _scheduler(std::move(scheduler)) {}

void AppUpdates::start() {
  if (_disposed) return;
  // A repeated start keeps the existing timer but still asks for a check. The timer holds a weak
  // pointer, so it does not keep the updater alive.
  if (!_timer) {
    std::weak_ptr<AppUpdates> weak = weak_from_this();
    _timer = _scheduler->every(kPeriod, [weak] {
      if (auto self = weak.lock()) self->check();
    });
  }
  check();
}

async::Future<void> AppUpdates::check(bool manual) {
  // A caller arriving during a check gets a finished future at once, not the outcome of the
  // running check.
  if (_disposed || _checking) return async::ready();
  if (!manual && _nextCheck && *_nextCheck > _scheduler->now()) return async::ready();
  // Set before listeners are notified, so a listener that calls check again returns early instead
  // of starting a second one.
  _checking = true;
  _status.reset();
  _notify();
  return _check(manual);
}

// Races the operation against a timer and against dispose; the first to settle the shared promise
// wins. The operation itself is not stopped. The entry in _deadlines lives until one of the three
// has happened, and its id is unique because _lastDeadline only grows.
template <typename T>
async::Future<T> AppUpdates::_limited(std::function<async::Future<T>()> operation, std::chrono::milliseconds limit) {
  async::Promise<T> outcome;
  const int id = ++_lastDeadline;
  std::weak_ptr<AppUpdates> weak = weak_from_this();
  std::shared_ptr<Timer> timer = _scheduler->after(limit, [outcome, weak, id]() mutable {
    if (auto self = weak.lock()) self->_deadlines.erase(id);
    outcome.fail(TimeoutError(QStringLiteral("update check")));
  });
  _deadlines[id] = [outcome, timer]() mutable {
    timer->cancel();
    outcome.fail(StateError(QStringLiteral("disposed")));
  };
  started(operation).then([outcome, weak, id, timer](const async::Future<T>& done) mutable {
    // The time limit or dispose came first and has already removed the entry, so the late outcome
    // is dropped.
    if (outcome.settled()) return;
    timer->cancel();
    if (auto self = weak.lock()) self->_deadlines.erase(id);
    if (done.failed())
      outcome.reject(done.error());
    else
      outcome.resolve(done.get());
  });
  return outcome.future();
}

async::Future<void> AppUpdates::_check(bool manual) {
  // The checker may be dropped by its owner while a check waits.
  const std::shared_ptr<AppUpdates> self = shared_from_this();
  bool failed = false;
  try {
    const UpdateInstall install = co_await _limited<UpdateInstall>(_loadInstall, kInstallLimit);
    const QString manifest = co_await _limited<QString>(_loadManifest, kManifestLimit);
    const std::optional<UpdateOffer> chosen = chooseUpdate(manifest, install);
    const std::optional<QString> dismissed = co_await _read(QString::fromLatin1(kDismissedKey));
    const std::optional<QString> snoozeText = co_await _read(QString::fromLatin1(kSnoozeUntilKey));
    const DateTime now = _scheduler->now();
    const std::optional<DateTime> snoozeUntil = snoozeText ? parseIso8601(*snoozeText) : std::nullopt;
    // The dismissal is tied to one identity: after "direct:1.5.0:120" is dismissed, build 121 is
    // shown at once. A missing or unreadable snooze time counts as not snoozed, and a manual check
    // ignores the snooze.
    const bool snoozed = !manual && chosen && dismissed == chosen->identity() && snoozeUntil && *snoozeUntil > now;
    if (!_disposed) {
      _offer = snoozed ? std::nullopt : chosen;
      // Counts manual checks that got this far, with or without an offer; failed ones are not
      // counted.
      if (manual) ++_manualChecks;
      if (!chosen)
        _status = QStringLiteral("Обновлений для вашего канала пока нет.");
      else if (snoozed)
        _status.reset();
      else
        _status = QStringLiteral("Доступно обновление Quillon");
    }
    // Set before the write below, so the 6 hour wait holds even if that write fails.
    _nextCheck = later(now, kAfterSuccess);
    try {
      co_await _write(QString::fromLatin1(kLastSuccessKey), toIso8601(now));
    } catch (...) {
      // Only a record for support; the check itself succeeded.
    }
  } catch (...) {
    failed = true;
  }
  if (failed) {
    // An offer from an earlier check is left in place. Only a manual check reports the failure;
    // after an automatic one the status stays empty, as check cleared it.
    _nextCheck = later(_scheduler->now(), kAfterFailure);
    if (manual && !_disposed)
      _status = QStringLiteral("Не удалось проверить обновления. Проверьте интернет и повторите попытку.");
  }
  // Both outcomes must reach this line. If _checking stayed true, every later check would return
  // at once.
  _checking = false;
  _notify();
}

namespace {

// Each write has its own try, so a failed first write does not prevent the second and the returned
// future does not fail. It works on copies, so it does not need the updater to stay alive.
async::Future<void> rememberDismissal(AppUpdates::Write write, QString identity, QString until) {
  try {
    co_await write(QString::fromLatin1(kDismissedKey), identity);
  } catch (...) {
  }
  try {
    co_await write(QString::fromLatin1(kSnoozeUntilKey), until);
  } catch (...) {
  }
}

}  // namespace

async::Future<void> AppUpdates::snooze(std::optional<QString> identity) {
  // A dismissal naming another release than the current offer changes nothing, so a late click
  // cannot hide a newer one.
  if (!_offer || (identity && *identity != _offer->identity())) return async::ready();
  // Copied before the reset, which destroys the offer it comes from. The offer disappears from
  // view before anything is stored.
  const QString dismissed = _offer->identity();
  _offer.reset();
  _notify();
  return rememberDismissal(_write, dismissed, toIso8601(later(_scheduler->now(), kSnoozeFor)));
}

void AppUpdates::dispose() {
  _disposed = true;
  if (_timer) _timer->cancel();
  _timer.reset();
  // The map is emptied before the cancel actions run, so nothing they set off can change the map
  // being iterated. Each action fails its waiting load with StateError, which ends the check
  // through its failure path.
  auto deadlines = std::move(_deadlines);
  _deadlines.clear();
  for (auto& [id, cancel] : deadlines) cancel();
  _listeners.clear();
}

void AppUpdates::_notify() {
  if (!_disposed) _listeners.notify();
}

}  // namespace quillon
