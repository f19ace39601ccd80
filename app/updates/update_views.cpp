/*
 * Feeds the update banner, controls and prompt from the shared checker, and opens the offer's
 * address on the desktop. The getters hold no copies: they ask the checker on each call, and its
 * listener re-emits changed so that QML reads them again. Opening goes through the injected
 * opener, and a failure there fills the fallback address, which opens the fallback dialog.
 */
#include "app/updates/update_views.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include "app/updates/update_texts.h"

namespace quillon {

async::Future<bool> openOnDesktop(QUrl url) {
  async::Promise<bool> opened;
  auto* process = new QProcess;
  process->setProgram(QStringLiteral("xdg-open"));
  process->setArguments({url.toString(QUrl::FullyEncoded)});
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  QObject::connect(process, &QProcess::finished, process, [process, opened](int code, QProcess::ExitStatus status) mutable {
    opened.resolve(status == QProcess::NormalExit && code == 0);
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, opened](QProcess::ProcessError error) mutable {
    // Qt emits no finished signal for a program that failed to start, so this case must resolve
    // and clean up here. Other errors, such as a crash, are left to the finished handler, which
    // would otherwise have its work done twice.
    if (error != QProcess::FailedToStart) return;
    opened.resolve(false);
    process->deleteLater();
  });
  // A browser started by xdg-open may keep it waiting until the browser ends; the process
  // then lives on by itself and is reaped by Qt when it ends.
  QTimer::singleShot(kOpenerSettles, process, [opened]() mutable { opened.resolve(true); });
  // Started after the handlers are connected, so that no early result is missed. The timer has the
  // process as its context, so deleting the process first cancels it.
  process->start();
  return opened.future();
}

UpdateViews::UpdateViews(std::shared_ptr<AppUpdates> updates, Opener opener, std::shared_ptr<Scheduler> scheduler,
                         QObject* parent)
    : QObject(parent), _updates(std::move(updates)), _opener(std::move(opener)) {
  if (_updates) _listener = _updates->addListener([this] { Q_EMIT changed(); });
  _prompt = std::make_unique<UpdatePrompt>(_updates, [this] { return openUpdate(); }, std::move(scheduler));
  // The setters below return early on an unchanged value, so the prompt has to be given the
  // starting values here.
  _prompt->setMayAppear(_mayAppear);
  _prompt->setForeground(_foreground);
  _prompt->setOnTop(_onTop);
}

UpdateViews::~UpdateViews() {
  // The prompt goes first because its callback uses this object. The listener captures it too and
  // must be removed, as the shared checker may live longer.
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
  // The offer is passed by value, so the coroutine keeps its own copy even if the checker changes
  // its offer while the opener runs.
  return _openUpdate(*_updates->offer());
}

async::Future<void> UpdateViews::_openUpdate(UpdateOffer offer) {
  // The view may be destroyed while the opener is awaited. After that wait no member may be
  // touched until self has been checked.
  const QPointer<UpdateViews> self(this);
  // The checker gave this address only after updateUrl accepted it.
  const QUrl url(offer.url, QUrl::StrictMode);
  bool opened = false;
  // An invalid address or an absent opener leaves opened false and ends in the fallback dialog,
  // just as a refusal or an exception from the opener does.
  if (url.isValid() && _opener) {
    try {
      auto asked = _opener(url);
      opened = co_await asked;
    } catch (...) {
      opened = false;
    }
  }
  if (opened || !self) co_return;
  _fallbackUrl = offer.url;
  Q_EMIT fallbackChanged();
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
  // Finished futures are swept out when the next one arrives, so the list does not grow with every
  // click. QML calls return nothing, so a pending future has its owner here.
  std::erase_if(_running, [](const async::Future<void>& r) { return r.isReady(); });
  if (!f.isReady()) _running.push_back(std::move(f));
}

}  // namespace quillon
