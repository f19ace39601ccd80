#pragma once
// The e-mail code dialog of the account deletion: the six digits, the submission and its
// error. The submit action is the caller's; its answer is what the dialog closes with.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/async/future.h"
#include "app/model/json.h"

namespace quillon {

class DeletionEmailState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)

 public:
  using Submit = std::function<async::Future<Json>(QString code)>;
  explicit DeletionEmailState(Submit submit, QObject* parent = nullptr);
  ~DeletionEmailState() override;

  Q_INVOKABLE void submitCode() { (void)submit(); }
  async::Future<void> submit();

  const QString& code() const { return _code; }
  // Digits only, at most six.
  void setCode(const QString& text);
  bool submitting() const { return _submitting; }
  QString errorText() const { return _error.value_or(QString()); }
  const std::optional<Json>& answer() const { return _answer; }

 Q_SIGNALS:
  void changed();
  // The service accepted the code: the dialog closes with its answer (JSON text).
  void finished(QString answer);

 private:
  async::Future<void> _submit();

  Submit _submitAction;
  QString _code;
  bool _submitting = false;
  std::optional<QString> _error;
  std::optional<Json> _answer;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace quillon
