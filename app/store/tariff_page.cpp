/*
 * Drives the tariff page through two coroutines, one that loads the plans and one that opens a
 * payment. Each sets its busy flag, emits changed, awaits a callback, then clears the flag and
 * emits changed again, so QML sees both ends of the wait. The page may be destroyed during a wait,
 * and both coroutines therefore check a QPointer to it before touching members again.
 */
#include "app/store/tariff_page.h"

#include <QPointer>

#include "app/errors/errors.h"

namespace quillon {

TariffPage::TariffPage(LoadPlans load, OpenPayment openPayment, std::shared_ptr<Scheduler> scheduler, QObject* parent)
    : QObject(parent), _loadPlans(std::move(load)), _openPayment(std::move(openPayment)), _scheduler(std::move(scheduler)) {}

void TariffPage::show(bool mayLoad) {
  _mayLoad = mayLoad;
  if (!_open) {
    _open = true;
    Q_EMIT openChanged();
  }
  Q_EMIT changed();
  // A failed load leaves _loaded false, so opening the page again tries once more; after a success
  // it does not.
  if (_mayLoad && !_loaded && !_loading) retry();
}

void TariffPage::close() {
  if (!_open) return;
  _open = false;
  Q_EMIT openChanged();
}

void TariffPage::retry() {
  if (_loading || !_mayLoad) return;
  // _running holds the futures of started work; finished ones are dropped here so that the list
  // does not grow with each attempt.
  std::erase_if(_running, [](const async::Future<void>& f) { return f.isReady(); });
  _running.push_back(_load());
}

async::Future<void> TariffPage::_load() {
  const QPointer<TariffPage> self(this);
  _loading = true;
  _failed = false;
  Q_EMIT changed();
  bool ok = false;
  std::vector<TariffPlan> plans;
  // Covers the callback, the wait and the reading of the answer, so a failure in any of them ends
  // as _failed.
  try {
    auto answer = _loadPlans();
    const Json body = co_await answer;
    plans = readTariffPlans(body);
    ok = true;
  } catch (...) {
  }
  if (!self) co_return;
  _loading = false;
  _failed = !ok;
  _loaded = ok;
  // After a failed reload the earlier plans stay in place.
  if (ok) _plans = std::move(plans);
  Q_EMIT changed();
}

void TariffPage::setYearly(bool on) {
  // The period is fixed while a payment page opens, so the card being paid for does not vanish
  // from view.
  if (on == _yearly || _opening) return;
  _yearly = on;
  Q_EMIT changed();
}

void TariffPage::pay(const QString& code) {
  std::erase_if(_running, [](const async::Future<void>& f) { return f.isReady(); });
  _running.push_back(payNow(code));
}

async::Future<void> TariffPage::payNow(QString code) {
  // Allows one payment at a time; a second click completes at once and does nothing.
  if (_opening) return async::ready();
  return _pay(std::move(code));
}

async::Future<void> TariffPage::_pay(QString code) {
  const QPointer<TariffPage> self(this);
  // The iterator is used only before the await, since a reload during the wait may replace _plans.
  const auto plan = std::find_if(_plans.begin(), _plans.end(), [&](const TariffPlan& p) { return p.code == code; });
  if (plan == _plans.end() || !plan->purchaseAllowed) co_return;
  // The button exists only for a checked address; the check is repeated on the address
  // that is actually opened.
  const std::optional<QUrl> uri = tariffPaymentUri(*plan);
  if (!uri) co_return;
  _opening = true;
  Q_EMIT changed();
  bool failed = false;
  try {
    auto opened = _openPayment(*uri);
    co_await opened;
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  _opening = false;
  if (failed) {
    _cardMessages[code] = QStringLiteral("Не удалось открыть сайт. Повторите попытку.");
    // After kCardMessage, four seconds, the text and its timer entry are removed and the card is
    // shown without it.
    _cardTimers[code] = _scheduler->after(kCardMessage, [this, code] {
      _cardMessages.erase(code);
      _cardTimers.erase(code);
      Q_EMIT changed();
    });
  }
  Q_EMIT changed();
}

QVariantMap TariffPage::cardOf(const TariffPlan& plan) const {
  const TariffCardTexts t = tariffCardTexts(plan);
  const auto message = _cardMessages.find(plan.code);
  // canPay is derived from paymentNote: a card can be paid exactly when there is no note
  // explaining why not.
  return {{QStringLiteral("code"), plan.code},
          {QStringLiteral("heading"), t.heading},
          {QStringLiteral("vless"), t.vless},
          {QStringLiteral("networks"), t.networks},
          {QStringLiteral("wireGuard"), t.wireGuard},
          {QStringLiteral("locations"), t.locations},
          {QStringLiteral("accent"), t.accent},
          {QStringLiteral("paymentNote"), t.paymentNote},
          {QStringLiteral("canPay"), t.paymentNote.isEmpty()},
          {QStringLiteral("message"), message == _cardMessages.end() ? QString() : message->second}};
}

QVariantList TariffPage::cards() const {
  QVariantList out;
  for (const TariffPlan& plan : _plans)
    if (plan.yearly() == _yearly) out << cardOf(plan);
  return out;
}

}  // namespace quillon
