#pragma once
// The tariff page's state: the plans loaded once from the service, the month/year choice, and
// the hand-off of one payment at a time to the browser. Payment addresses pass
// tariffPaymentUri before anything is opened.

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/async/future.h"
#include "app/model/json.h"
#include "app/store/tariff_plan.h"
#include "app/timing/scheduler.h"

namespace quillon {

class TariffPage : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)
  Q_PROPERTY(bool mayLoad READ mayLoad NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool yearly READ yearly WRITE setYearly NOTIFY changed)
  Q_PROPERTY(bool opening READ opening NOTIFY changed)
  // The cards of the chosen period, each a map of its texts (see cardOf).
  Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
  Q_PROPERTY(int planCount READ planCount NOTIFY changed)
  // Whether the settings offer "Тарифы Quillon": signed in and purchases possible.
  Q_PROPERTY(bool offered READ offered NOTIFY changed)

 public:
  using LoadPlans = std::function<async::Future<Json>()>;
  // Opens a checked payment address; fails with the text to show.
  using OpenPayment = std::function<async::Future<void>(QUrl)>;

  TariffPage(LoadPlans load, OpenPayment openPayment, std::shared_ptr<Scheduler> scheduler, QObject* parent = nullptr);

  bool isOpen() const { return _open; }
  bool mayLoad() const { return _mayLoad; }
  bool loading() const { return _loading; }
  bool failed() const { return _failed; }
  bool loaded() const { return _loaded; }
  bool yearly() const { return _yearly; }
  bool opening() const { return _opening; }
  int planCount() const { return int(_plans.size()); }
  QVariantList cards() const;
  bool offered() const { return _offered && _offered(); }
  void setOffered(std::function<bool()> offered) { _offered = std::move(offered); }
  const std::vector<TariffPlan>& plans() const { return _plans; }

  // Shows the page and loads the plans the first time; mayLoad false shows only the hint to
  // check the account.
  Q_INVOKABLE void show(bool mayLoad = true);
  Q_INVOKABLE void close();
  Q_INVOKABLE void retry();
  void setYearly(bool on);
  // The card's "Перейти к оплате"; ignored while another payment page is being opened.
  Q_INVOKABLE void pay(const QString& code);
  async::Future<void> payNow(QString code);

  static constexpr std::chrono::milliseconds kCardMessage{4'000};

 Q_SIGNALS:
  void changed();
  void openChanged();

 private:
  async::Future<void> _load();
  async::Future<void> _pay(QString code);
  QVariantMap cardOf(const TariffPlan& plan) const;

  LoadPlans _loadPlans;
  OpenPayment _openPayment;
  std::shared_ptr<Scheduler> _scheduler;
  std::function<bool()> _offered;
  std::vector<TariffPlan> _plans;
  bool _open = false;
  bool _mayLoad = true;
  bool _loading = false;
  bool _failed = false;
  bool _loaded = false;
  bool _yearly = false;
  bool _opening = false;
  // A card's failed payment, shown for a while.
  std::map<QString, QString> _cardMessages;
  std::map<QString, std::shared_ptr<Timer>> _cardTimers;
  std::vector<async::Future<void>> _running;
};

}  // namespace quillon
