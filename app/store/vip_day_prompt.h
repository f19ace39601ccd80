#pragma once
// The one-time marketing offer over the home screen: asked for once per pending period (start,
// each return to the foreground, a new device), shown only when the service says the account is
// eligible, and hidden for good on the service's side when the user ticks "Не показывать больше".
// Coming back from a payment page opened through the offer does not ask again.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/async/future.h"
#include "app/model/json.h"
#include "app/store/tariff_plan.h"
#include "app/timing/scheduler.h"

namespace quillon {

// The dialog's texts for one offer (GET "/marketing/vip2000").
struct VipDayOffer {
  bool eligible = false;
  QString title;
  QString currentLabel;
  QString currentCode;
  bool hasDayPurchase = false;
  std::vector<TariffPlan> plans;
};

// none when the answer is not an object; unsound plans are left out.
std::optional<VipDayOffer> readVipDayOffer(const Json& answer);

class VipDayPrompt : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool open READ isOpen NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString currentText READ currentText NOTIFY changed)
  Q_PROPERTY(QString continueText READ continueText NOTIFY changed)
  // One map per plan: "line", "button", "enabled".
  Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)
  Q_PROPERTY(bool dontShowAgain READ dontShowAgain WRITE setDontShowAgain NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  // The failed checkout's note, shown for a while after the dialog closed.
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(bool mayAppear READ mayAppear WRITE setMayAppear NOTIFY changed)
  Q_PROPERTY(bool foreground READ foregroundOrUnknown WRITE setForegroundFlag NOTIFY changed)
  Q_PROPERTY(bool onTop READ onTop WRITE setOnTop NOTIFY changed)

 public:
  using LoadOffer = std::function<async::Future<Json>()>;
  using Hide = std::function<async::Future<void>()>;
  // Opens a checked payment address in the browser; fails when that is refused.
  using OpenCheckout = std::function<async::Future<void>(QUrl)>;

  VipDayPrompt(LoadOffer load, Hide hide, OpenCheckout open, std::shared_ptr<Scheduler> scheduler,
               QObject* parent = nullptr);
  ~VipDayPrompt() override;

  // The inputs; each schedules a presentation.
  void setMayAppear(bool on);
  void setDeviceId(std::optional<QString> id);
  // none: not known yet, which counts as the foreground.
  void setForeground(std::optional<bool> on);
  void setForegroundFlag(bool on) { setForeground(on); }
  void setOnTop(bool on);

  bool isOpen() const { return _open; }
  bool pending() const { return _pending; }
  bool mayAppear() const { return _mayAppear; }
  bool foregroundOrUnknown() const { return _foreground.value_or(true); }
  bool onTop() const { return _onTop; }
  QString title() const { return _offer.title; }
  QString currentText() const;
  QString continueText() const;
  QVariantList plans() const;
  bool dontShowAgain() const { return _dontShowAgain; }
  void setDontShowAgain(bool on);
  bool saving() const { return _saving; }
  const QString& error() const { return _error; }
  const QString& message() const { return _message; }

  // The dialog's plan buttons (index into plans) and "Продолжить с …".
  Q_INVOKABLE void choose(int index) { _keep(answer(index)); }
  Q_INVOKABLE void proceed() { _keep(answer(std::nullopt)); }
  async::Future<void> answer(std::optional<int> plan);
  // The screen goes; nothing is presented afterwards.
  void dispose();

  static constexpr std::chrono::milliseconds kRetry{2'000};
  static constexpr std::chrono::milliseconds kMessage{4'000};

 Q_SIGNALS:
  void changed();

 private:
  void schedule();
  void present();
  bool momentHolds() const;
  void retryLater();
  void close();
  async::Future<void> _fetch();
  async::Future<void> _answer(std::optional<int> plan);
  async::Future<void> _checkout(QUrl uri);
  void _keep(async::Future<void> f);

  LoadOffer _load;
  Hide _hide;
  OpenCheckout _openCheckout;
  std::shared_ptr<Scheduler> _scheduler;
  bool _mayAppear = false;
  std::optional<QString> _deviceId;
  std::optional<bool> _foreground;
  bool _onTop = true;
  bool _gone = false;
  bool _pending = true;
  bool _scheduled = false;
  bool _fetching = false;
  bool _open = false;
  // A payment page was opened from the offer: the next return to the foreground is from it.
  bool _checkoutOpened = false;
  VipDayOffer _offer;
  std::optional<QString> _offerDeviceId;
  bool _dontShowAgain = false;
  bool _saving = false;
  QString _error;
  QString _message;
  std::shared_ptr<Timer> _timer;
  std::shared_ptr<Timer> _messageTimer;
  std::vector<async::Future<void>> _running;
};

}  // namespace quillon
