#include "app/updates/update_views.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

#include "app/updates/update_texts.h"

namespace quillon {

bool openOnDesktop(const QUrl& url) { return QDesktopServices::openUrl(url); }

UpdateViews::UpdateViews(std::shared_ptr<AppUpdates> updates, Opener opener, std::shared_ptr<Scheduler> scheduler,
                         QObject* parent)
    : QObject(parent), _updates(std::move(updates)), _opener(std::move(opener)) {
  if (_updates) _listener = _updates->addListener([this] { Q_EMIT changed(); });
  _prompt = std::make_unique<UpdatePrompt>(_updates, [this] { return openUpdate(); }, std::move(scheduler));
  _prompt->setMayAppear(_mayAppear);
  _prompt->setForeground(_foreground);
  _prompt->setOnTop(_onTop);
}

UpdateViews::~UpdateViews() {
  _prompt.reset();
  if (_updates && _listener) _updates->removeListener(*_listener);
}

bool UpdateViews::hasOffer() const { return _updates && _updates->offer(); }

QString UpdateViews::label() const { return hasOffer() ? _updates->offer()->label() : QString(); }

QString UpdateViews::bannerText() const {
  return hasOffer() ? updateChannelTexts(_updates->offer()->channel).banner : QString();
}

QString UpdateViews::buttonText() const {
  return hasOffer() ? updateChannelTexts(_updates->offer()->channel).button : QString();
}

bool UpdateViews::checking() const { return _updates && _updates->checking(); }

QString UpdateViews::checkLabel() const {
  return checking() ? QStringLiteral("Проверяем обновления…") : QStringLiteral("Проверить обновления");
}

QString UpdateViews::statusText() const { return _updates ? _updates->status().value_or(QString()) : QString(); }

void UpdateViews::setMayAppear(bool on) {
  if (on == _mayAppear) return;
  _mayAppear = on;
  _prompt->setMayAppear(on);
  Q_EMIT inputsChanged();
}

void UpdateViews::setForeground(bool on) {
  if (on == _foreground) return;
  _foreground = on;
  _prompt->setForeground(on);
  Q_EMIT inputsChanged();
}

void UpdateViews::setOnTop(bool on) {
  if (on == _onTop) return;
  _onTop = on;
  _prompt->setOnTop(on);
  Q_EMIT inputsChanged();
}

void UpdateViews::check() {
  if (_updates) _keep(_updates->check(true));
}

void UpdateViews::snooze() {
  if (_updates) _keep(_updates->snooze());
}

async::Future<void> UpdateViews::openUpdate() {
  if (!_updates || !_updates->offer()) return async::ready();
  // The checker gave this address only after updateUrl accepted it.
  const QUrl url(_updates->offer()->url, QUrl::StrictMode);
  if (url.isValid() && _opener && _opener(url)) return async::ready();
  _fallbackUrl = _updates->offer()->url;
  Q_EMIT fallbackChanged();
  return async::ready();
}

void UpdateViews::copyFallback() const {
  if (_fallbackUrl.isEmpty()) return;
  // Only a GUI application has a clipboard (the tests run on a core one).
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  QGuiApplication::clipboard()->setText(_fallbackUrl);
}

void UpdateViews::closeFallback() {
  if (_fallbackUrl.isEmpty()) return;
  _fallbackUrl.clear();
  Q_EMIT fallbackChanged();
}

void UpdateViews::_keep(async::Future<void> f) {
  std::erase_if(_running, [](const async::Future<void>& r) { return r.isReady(); });
  if (!f.isReady()) _running.push_back(std::move(f));
}

}  // namespace quillon
