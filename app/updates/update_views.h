#pragma once
// What the update banner, the update controls and the prompt show, and openUpdate: the offer's
// address handed to the desktop, with a dialog carrying the address and its QR code when the
// desktop cannot open it.

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "app/app_updates.h"
#include "app/async/future.h"
#include "app/timing/scheduler.h"
#include "app/updates/update_prompt.h"

namespace quillon {

class UpdateViews : public QObject {
  Q_OBJECT
  // Banner and controls.
  Q_PROPERTY(bool hasOffer READ hasOffer NOTIFY changed)
  Q_PROPERTY(QString label READ label NOTIFY changed)
  Q_PROPERTY(QString bannerText READ bannerText NOTIFY changed)
  Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(QString checkLabel READ checkLabel NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  // The fallback dialog: empty when closed.
  Q_PROPERTY(QString fallbackUrl READ fallbackUrl NOTIFY fallbackChanged)
  // The prompt and its inputs from the home screen.
  Q_PROPERTY(UpdatePrompt* prompt READ prompt CONSTANT)
  Q_PROPERTY(bool mayAppear READ mayAppear WRITE setMayAppear NOTIFY inputsChanged)
  Q_PROPERTY(bool foreground READ foreground WRITE setForeground NOTIFY inputsChanged)
  Q_PROPERTY(bool onTop READ onTop WRITE setOnTop NOTIFY inputsChanged)

 public:
  // Hands an address to the desktop; false when it could not.
  using Opener = std::function<async::Future<bool>(QUrl)>;

  UpdateViews(std::shared_ptr<AppUpdates> updates, Opener opener, std::shared_ptr<Scheduler> scheduler,
              QObject* parent = nullptr);
  ~UpdateViews() override;

  bool hasOffer() const;
  QString label() const;
  QString bannerText() const;
  QString buttonText() const;
  bool checking() const;
  QString checkLabel() const;
  QString statusText() const;
  const QString& fallbackUrl() const { return _fallbackUrl; }
  UpdatePrompt* prompt() const { return _prompt.get(); }
  bool mayAppear() const { return _mayAppear; }
  bool foreground() const { return _foreground; }
  bool onTop() const { return _onTop; }
  void setMayAppear(bool on);
  void setForeground(bool on);
  void setOnTop(bool on);

  // "Проверить обновления".
  Q_INVOKABLE void check();
  // The banner's "Позже": whatever offer stands.
  Q_INVOKABLE void snooze();
  Q_INVOKABLE void openUpdateNow() { _keep(openUpdate()); }
  async::Future<void> openUpdate();
  // The fallback dialog's buttons.
  Q_INVOKABLE void copyFallback() const;
  Q_INVOKABLE void closeFallback();

 Q_SIGNALS:
  void changed();
  void fallbackChanged();
  void inputsChanged();

 private:
  void _keep(async::Future<void> f);

  std::shared_ptr<AppUpdates> _updates;
  Opener _opener;
  std::optional<Listeners::Id> _listener;
  std::unique_ptr<UpdatePrompt> _prompt;
  QString _fallbackUrl;
  bool _mayAppear = false;
  bool _foreground = true;
  bool _onTop = true;
  async::Future<void> _openUpdate(UpdateOffer offer);

  std::vector<async::Future<void>> _running;
};

// The desktop's handler for the address: xdg-open, whose exit tells whether anything took the
// address (QDesktopServices only says whether xdg-open started). One still running after
// kOpenerSettles has handed it to a program that stays, and counts as opened.
async::Future<bool> openOnDesktop(QUrl url);
inline constexpr std::chrono::milliseconds kOpenerSettles{5'000};

}  // namespace quillon
