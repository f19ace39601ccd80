/*
 * Loads an offer, waits for a fitting moment to open its dialog and carries out the answer. The
 * input setters lead to schedule(), whose timer runs present(); that starts _fetch(), or tries
 * again after kRetry. _fetch() opens the dialog, and _answer() saves the opt-out, closes it and
 * goes on to _checkout(). The object may be destroyed during an await, so each coroutine holds a
 * QPointer and tests it before touching members again.
 */
#include "app/store/vip_day_prompt.h"

#include <QPointer>

#include "app/errors/errors.h"

namespace quillon {

namespace {

constexpr qsizetype kMaxText = 256;

// A text over the limit is dropped whole, not cut: 256 UTF-16 units pass, 257 give an empty
// string, the same as a missing member.
QString shortText(const Json& object, const char* key) {
  const std::optional<QString> value = textMember(object, key);
  if (!value || value->size() > kMaxText) return {};
  return *value;
}

}  // namespace

std::optional<VipDayOffer> readVipDayOffer(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  VipDayOffer offer;
  const auto eligible = answer.find("eligible");
  // Only a JSON boolean counts, so 1 or "true" reads as not eligible.
  offer.eligible = eligible != answer.end() && eligible->is_boolean() && eligible->get<bool>();
  offer.title = shortText(answer, "title");
  const auto current = answer.find("current_tariff");
  if (current != answer.end() && current->is_object()) {
    offer.currentLabel = shortText(*current, "label");
    offer.currentCode = shortText(*current, "code");
  }
  const auto day = answer.find("has_day_purchase");
  offer.hasDayPurchase = day != answer.end() && day->is_boolean() && day->get<bool>();
  const auto plans = answer.find("plans");
  if (plans != answer.end() && plans->is_array()) {
    for (const Json& p : *plans) {
      // The cap counts accepted plans; unsound entries skipped below do not use it up.
      if (offer.plans.size() >= kMaxTariffPlans) break;
      if (std::optional<TariffPlan> plan = readTariffPlan(p)) offer.plans.push_back(std::move(*plan));
    }
  }
  return offer;
}

VipDayPrompt::VipDayPrompt(LoadOffer load, Hide hide, OpenCheckout open, std::shared_ptr<Scheduler> scheduler,
                           QObject* parent)
    : QObject(parent),
      _load(std::move(load)),
      _hide(std::move(hide)),
      _openCheckout(std::move(open)),
      _scheduler(std::move(scheduler)) {
  schedule();
}

VipDayPrompt::~VipDayPrompt() { dispose(); }

void VipDayPrompt::dispose() {
  if (_gone) return;
  // Set before the timers go, so that a coroutine still waiting ends at its _gone check and
  // schedule() starts nothing new.
  _gone = true;
  _timer.reset();
  _messageTimer.reset();
}

void VipDayPrompt::setMayAppear(bool on) {
  if (on != _mayAppear) {
    _mayAppear = on;
    Q_EMIT changed();
  }
  schedule();
}

void VipDayPrompt::setDeviceId(std::optional<QString> id) {
  if (id == _deviceId) return;
  _deviceId = std::move(id);
  // Another account or device: its own offer, and nothing of the previous one stays on screen.
  _pending = true;
  // A payment page opened for the previous device must not use up the new device's offer on the
  // next return.
  _checkoutOpened = false;
  if (_open) close();
  Q_EMIT changed();
  schedule();
}

void VipDayPrompt::setForeground(std::optional<bool> on) {
  // Only a known false followed by true is a return; the first report, from none to true, does not
  // ask again.
  const bool resumed = on == true && _foreground == false;
  _foreground = on;
  if (resumed) {
    if (_checkoutOpened) {
      // Back from the offer's own payment page: asking again would offer what was just bought.
      _checkoutOpened = false;
      _pending = false;
    } else if (!_open) {
      _pending = true;
    }
  }
  Q_EMIT changed();
  schedule();
}

void VipDayPrompt::setOnTop(bool on) {
  if (on != _onTop) {
    _onTop = on;
    Q_EMIT changed();
  }
  schedule();
}

void VipDayPrompt::setDontShowAgain(bool on) {
  if (_saving || on == _dontShowAgain) return;
  _dontShowAgain = on;
  Q_EMIT changed();
}

void VipDayPrompt::schedule() {
  // _scheduled covers the zero delay and the retry wait alike, so one presentation at most is
  // queued. Foreground and _onTop are not tested here: present() checks them and retries, while
  // _pending stays set.
  if (_gone || !_pending || !_mayAppear || !_deviceId || _scheduled || _fetching || _open) return;
  _scheduled = true;
  // After the present frame, once every input of this frame has arrived.
  _timer = _scheduler->after(std::chrono::milliseconds(0), [this] { present(); });
}

bool VipDayPrompt::momentHolds() const { return _mayAppear && _deviceId && _foreground != false && _onTop; }

void VipDayPrompt::retryLater() {
  _scheduled = true;
  _timer = _scheduler->after(kRetry, [this] { present(); });
}

void VipDayPrompt::present() {
  _scheduled = false;
  if (_gone || !_pending || _fetching || _open) return;
  if (!momentHolds()) {
    retryLater();
    return;
  }
  _keep(_fetch());
}

async::Future<void> VipDayPrompt::_fetch() {
  const QPointer<VipDayPrompt> self(this);
  // Kept from before the await, to tell whether the answer still belongs to the current device.
  const std::optional<QString> device = _deviceId;
  _fetching = true;
  std::optional<VipDayOffer> offer;
  try {
    auto answer = _load();
    const Json body = co_await answer;
    offer = readVipDayOffer(body);
  } catch (...) {
  }
  if (!self || _gone) co_return;
  _fetching = false;
  if (!offer) {
    // Not asked again before the next return to the foreground.
    _pending = false;
    co_return;
  }
  if (_deviceId != device) {
    // The new device's own period has begun meanwhile.
    schedule();
    co_return;
  }
  if (!momentHolds()) {
    // The moment passed during the load. This answer is dropped and the retry loads a fresh one,
    // as _pending is still true.
    retryLater();
    co_return;
  }
  _pending = false;
  // An ineligible answer also ends the period, since _pending is already cleared.
  if (!offer->eligible) co_return;
  _offer = std::move(*offer);
  _offerDeviceId = device;
  _dontShowAgain = false;
  _error.clear();
  _open = true;
  Q_EMIT changed();
}

QString VipDayPrompt::currentText() const {
  return QStringLiteral("Ваш текущий тариф: ") + _offer.currentLabel + QStringLiteral(". Его срок сохраняется.");
}

QString VipDayPrompt::continueText() const { return QStringLiteral("Продолжить с ") + _offer.currentCode; }

QVariantList VipDayPrompt::plans() const {
  QVariantList out;
  for (const TariffPlan& plan : _offer.plans) {
    const bool day = plan.days == 1;
    const QString line = QStringLiteral("2000 ГБ VLESS на ") + (day ? QStringLiteral("24 часа") : QStringLiteral("30 дней"));
    // For a one-day plan at 99 the button reads "VIP2000 на 1 день — 99 ₽", or "1 день — 99 ₽"
    // once a day was purchased.
    const QString button = (_offer.hasDayPurchase ? QString() : QStringLiteral("VIP2000 на ")) +
                           (day ? QStringLiteral("1 день") : QStringLiteral("30 дней")) + QStringLiteral(" — ") +
                           tariffFigure(plan.priceRub) + QStringLiteral(" ₽");
    out << QVariantMap{{QStringLiteral("line"), line},
                       {QStringLiteral("button"), button},
                       {QStringLiteral("enabled"), tariffPaymentUri(plan).has_value()}};
  }
  return out;
}

async::Future<void> VipDayPrompt::answer(std::optional<int> plan) {
  if (!_open || _saving) return async::ready();
  // With two plans, 0 and 1 are accepted and 2 is ignored; none is a valid answer that closes
  // without payment.
  if (plan && (*plan < 0 || size_t(*plan) >= _offer.plans.size())) return async::ready();
  return _answer(plan);
}

async::Future<void> VipDayPrompt::_answer(std::optional<int> index) {
  const QPointer<VipDayPrompt> self(this);
  // A copy, because _offer may be replaced while _hide() is awaited.
  const std::optional<TariffPlan> plan = index ? std::optional(_offer.plans[size_t(*index)]) : std::nullopt;
  if (_dontShowAgain) {
    // While this is set, answer() and setDontShowAgain() do nothing, so the choice cannot change
    // during the save.
    _saving = true;
    _error.clear();
    Q_EMIT changed();
    bool saved = false;
    try {
      // Hiding the offer of one account under another's session would hide the wrong one.
      if (_deviceId != _offerDeviceId) throw StateError(QStringLiteral("Account changed"));
      auto hidden = _hide();
      co_await hidden;
      saved = true;
    } catch (...) {
    }
    if (!self || _gone) co_return;
    _saving = false;
    if (!saved) {
      _error = QStringLiteral("Не удалось сохранить настройку. Повторите попытку.");
      Q_EMIT changed();
      // The dialog stays open with its tick, so the same button tries again; no payment page opens
      // before the opt-out is saved.
      co_return;
    }
  }
  // setDeviceId() may have closed the dialog during the save.
  if (!_open) co_return;
  close();
  if (plan && _deviceId == _offerDeviceId) {
    if (const std::optional<QUrl> uri = tariffPaymentUri(*plan)) co_await _checkout(*uri);
  }
}

async::Future<void> VipDayPrompt::_checkout(QUrl uri) {
  const QPointer<VipDayPrompt> self(this);
  // Set before the call, because the user may leave for the browser and return before the future
  // completes.
  _checkoutOpened = true;
  bool failed = false;
  try {
    auto opened = _openCheckout(uri);
    co_await opened;
  } catch (...) {
    failed = true;
  }
  if (!self || _gone || !failed) co_return;
  _checkoutOpened = false;
  _message = QStringLiteral("Не удалось открыть оплату. Повторите попытку в разделе «Тарифы».");
  // A second failure replaces the handle, which cancels the earlier timer, so the new message gets
  // its full 4 seconds.
  _messageTimer = _scheduler->after(kMessage, [this] {
    _message.clear();
    Q_EMIT changed();
  });
  Q_EMIT changed();
}

void VipDayPrompt::close() {
  _open = false;
  _saving = false;
  _error.clear();
  _dontShowAgain = false;
  Q_EMIT changed();
}

void VipDayPrompt::_keep(async::Future<void> f) {
  // Finished futures are swept on each call, which keeps the list from growing.
  std::erase_if(_running, [](const async::Future<void>& r) { return r.isReady(); });
  if (!f.isReady()) _running.push_back(std::move(f));
}

}  // namespace quillon
