#include "app/updates/update_prompt.h"

#include "app/updates/update_texts.h"

#include <QPointer>

namespace quillon {

UpdatePrompt::UpdatePrompt(std::shared_ptr<AppUpdates> updates, OpenUpdate openUpdate,
                           std::shared_ptr<Scheduler> scheduler, QObject* parent)
    : QObject(parent), _updates(std::move(updates)), _openUpdate(std::move(openUpdate)), _scheduler(std::move(scheduler)) {
  listen();
  schedule();
}

UpdatePrompt::~UpdatePrompt() { dispose(); }

void UpdatePrompt::listen() {
  if (!_updates) return;
  _listener = _updates->addListener([this] { schedule(); });
}

void UpdatePrompt::dispose() {
  if (_gone) return;
  _gone = true;
  if (_updates && _listener) _updates->removeListener(*_listener);
  _listener.reset();
  _frame.reset();
  _retry.reset();
}

void UpdatePrompt::setUpdates(std::shared_ptr<AppUpdates> updates) {
  if (updates == _updates) return;
  if (_updates && _listener) _updates->removeListener(*_listener);
  _listener.reset();
  _updates = std::move(updates);
  _lastShown.reset();
  listen();
  schedule();
}

void UpdatePrompt::setMayAppear(bool on) {
  _mayAppear = on;
  schedule();
}

void UpdatePrompt::setForeground(std::optional<bool> on) {
  _foreground = on;
  schedule();
}

void UpdatePrompt::setOnTop(bool on) {
  _onTop = on;
  schedule();
}

void UpdatePrompt::schedule() {
  if (_gone || _scheduled || _open || !_updates || !_updates->offer()) return;
  _scheduled = true;
  // Right after the present frame: the inputs of this frame have all arrived by then.
  _frame = _scheduler->after(std::chrono::milliseconds(0), [this] {
    _scheduled = false;
    present();
  });
}

void UpdatePrompt::present() {
  if (_gone || _open || !_updates) return;
  const std::optional<UpdateOffer>& offer = _updates->offer();
  if (!offer) return;
  const QString key = offer->identity() + QStringLiteral(":") + QString::number(_updates->manualChecks());
  if (key == _lastShown) return;
  if (!_mayAppear || _foreground == false || !_onTop) {
    _retry = _scheduler->after(kRetry, [this] { schedule(); });
    return;
  }
  _retry.reset();
  const UpdateChannelTexts texts = updateChannelTexts(offer->channel);
  _lastShown = key;
  _shownIdentity = offer->identity();
  _text = offer->label() + QStringLiteral("\n\n") + texts.prompt;
  _button = texts.button;
  _open = true;
  Q_EMIT openChanged();
}

void UpdatePrompt::answer(bool openIt) {
  if (!_open || (_answering && !_answering->isReady())) return;
  _answering = _answer(openIt);
}

async::Future<void> UpdatePrompt::_answer(bool openIt) {
  // The screen may go while the browser is being asked.
  const QPointer<UpdatePrompt> self(this);
  const std::shared_ptr<AppUpdates> updates = _updates;
  const QString identity = _shownIdentity;
  try {
    // The offer may have been replaced while the dialog stood open; a newer one is shown on
    // its own, not opened under the old one's button.
    if (openIt && _updates && _updates->offer() && _updates->offer()->identity() == identity && _openUpdate) {
      auto opened = _openUpdate();
      co_await opened;
    }
  } catch (...) {
    // openUpdate shows its own fallback; the offer is snoozed all the same.
  }
  if (!self) co_return;
  if (!_gone && updates && !updates->disposed()) {
    auto snoozed = updates->snooze(identity);
    co_await snoozed;
  }
  if (!self) co_return;
  _open = false;
  Q_EMIT openChanged();
  schedule();
}

}  // namespace quillon
