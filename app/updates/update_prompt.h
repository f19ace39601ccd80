#pragma once
// The dialog that offers a newer build once per offer, at a moment that does not get in the
// user's way: start-up done, nothing busy, no connect settling, the window in the foreground
// and the home page on top. Each manual check earns the same offer one more showing.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/app_updates.h"
#include "app/async/future.h"
#include "app/timing/scheduler.h"

namespace quillon {

class UpdatePrompt : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)
  Q_PROPERTY(QString text READ text NOTIFY openChanged)
  Q_PROPERTY(QString button READ button NOTIFY openChanged)

 public:
  using OpenUpdate = std::function<async::Future<void>()>;

  UpdatePrompt(std::shared_ptr<AppUpdates> updates, OpenUpdate openUpdate, std::shared_ptr<Scheduler> scheduler,
               QObject* parent = nullptr);
  ~UpdatePrompt() override;

  // The inputs; every change schedules a presentation.
  void setMayAppear(bool on);
  // none: the application's state is not known yet, which counts as the foreground.
  void setForeground(std::optional<bool> on);
  void setOnTop(bool on);
  // Moves the listener to another checker and forgets the offer last shown.
  void setUpdates(std::shared_ptr<AppUpdates> updates);

  bool isOpen() const { return _open; }
  // The dialog's text: the offer's label, an empty line and the channel's explanation.
  const QString& text() const { return _text; }
  const QString& button() const { return _button; }
  const std::optional<QString>& lastShown() const { return _lastShown; }

  // The dialog's answer: true for the channel's button, false for "Позже".
  Q_INVOKABLE void answer(bool openIt);
  // The screen goes; nothing is presented afterwards.
  void dispose();

  static constexpr std::chrono::milliseconds kRetry{2'000};

 Q_SIGNALS:
  void openChanged();

 private:
  void schedule();
  void present();
  async::Future<void> _answer(bool openIt);
  void listen();

  std::shared_ptr<AppUpdates> _updates;
  OpenUpdate _openUpdate;
  std::shared_ptr<Scheduler> _scheduler;
  std::optional<Listeners::Id> _listener;
  bool _mayAppear = false;
  std::optional<bool> _foreground;
  bool _onTop = true;
  bool _gone = false;
  bool _scheduled = false;
  bool _open = false;
  QString _text;
  QString _button;
  QString _shownIdentity;
  std::optional<QString> _lastShown;
  std::shared_ptr<Timer> _frame;
  std::shared_ptr<Timer> _retry;
  std::optional<async::Future<void>> _answering;
};

}  // namespace quillon
