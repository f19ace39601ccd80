#pragma once
// Newer builds of this app from the service's release manifest: which release to offer,
// when to look again, and an offer the user dismissed staying quiet for a day.

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/async/future.h"
#include "app/model/date_time.h"
#include "app/timing/listeners.h"
#include "app/timing/scheduler.h"

namespace quillon {

// The running installation.
struct UpdateInstall {
  QString platform;
  QString channel;
  QString architecture;
  QString version;    // "1.4.2"
  int64_t build = 0;  // 0 when the build number is not known

  bool operator==(const UpdateInstall&) const = default;
};

struct UpdateOffer {
  QString version;
  QString channel;
  int64_t build = 0;
  QString url;

  // "direct:1.5.0:120": what a dismissal remembers.
  QString identity() const;
  // "1.5.0 (120)", or "Сборка 120" without a version.
  QString label() const;
  bool operator==(const UpdateOffer&) const = default;
};

// Sign of the first difference of two "major.minor.patch" versions (numbers of 1 to 6
// digits). Throws FormatError("version") for anything else.
int compareUpdateVersion(const QString& a, const QString& b);

// The download address of a release when it is one this installation may open: HTTPS on
// the service host, below "/downloads/<platform>/", an installer of the platform's kind.
std::optional<QString> updateUrl(const QString& text, const UpdateInstall& install);

// The best release of a manifest for the installation; none when nothing is newer.
// Throws FormatError("manifest too large") or FormatError("manifest").
std::optional<UpdateOffer> chooseUpdate(const QString& manifest, const UpdateInstall& install);

inline constexpr char kDismissedKey[] = "updates-dismissed";
inline constexpr char kSnoozeUntilKey[] = "updates-snooze-until";
inline constexpr char kLastSuccessKey[] = "updates-last-success";

class AppUpdates : public std::enable_shared_from_this<AppUpdates> {
 public:
  using LoadInstall = std::function<async::Future<UpdateInstall>()>;
  using LoadManifest = std::function<async::Future<QString>()>;
  using Read = std::function<async::Future<std::optional<QString>>(QString key)>;
  using Write = std::function<async::Future<void>(QString key, QString value)>;

  static std::shared_ptr<AppUpdates> create(LoadInstall loadInstall, LoadManifest loadManifest, Read read,
                                            Write write, std::shared_ptr<Scheduler> scheduler);

  const std::optional<UpdateOffer>& offer() const { return _offer; }
  int manualChecks() const { return _manualChecks; }
  bool checking() const { return _checking; }
  const std::optional<QString>& status() const { return _status; }
  bool disposed() const { return _disposed; }

  // Called after every change of offer, checking or status; never after dispose.
  Listeners::Id addListener(std::function<void()> listener) { return _listeners.add(std::move(listener)); }
  void removeListener(Listeners::Id id) { _listeners.remove(id); }

  // Checks now and every 15 minutes; automatic checks reach the service at most every
  // 6 hours after a success and every 15 minutes after a failure.
  void start();
  // A manual check always runs unless one is running, and shows a dismissed offer again.
  async::Future<void> check(bool manual = false);
  // Hides the offer (only the one named, when identity is given) for 24 hours.
  async::Future<void> snooze(std::optional<QString> identity = std::nullopt);
  void dispose();

  static constexpr std::chrono::milliseconds kPeriod{900'000};
  static constexpr std::chrono::milliseconds kInstallLimit{8'000};
  static constexpr std::chrono::milliseconds kManifestLimit{20'000};

 private:
  AppUpdates(LoadInstall loadInstall, LoadManifest loadManifest, Read read, Write write,
             std::shared_ptr<Scheduler> scheduler);

  template <typename T>
  async::Future<T> _limited(std::function<async::Future<T>()> operation, std::chrono::milliseconds limit);
  async::Future<void> _check(bool manual);
  void _notify();

  LoadInstall _loadInstall;
  LoadManifest _loadManifest;
  Read _read;
  Write _write;
  std::optional<UpdateOffer> _offer;
  int _manualChecks = 0;
  bool _checking = false;
  bool _disposed = false;
  std::optional<QString> _status;
  std::optional<DateTime> _nextCheck;
  std::shared_ptr<Timer> _timer;
  // Time limits in force, each with the action that ends it early at dispose.
  std::map<int, std::function<void()>> _deadlines;
  int _lastDeadline = 0;

  std::shared_ptr<Scheduler> _scheduler;
  Listeners _listeners;
};

}  // namespace quillon
