/*
 * Runs one code submission at a time: setCode filters the input, submit checks it and _submit
 * awaits the caller's action. Success stores the answer and emits finished, leaving submitting
 * set; failure clears it and shows an error, so the user can retry.
 */
#include "app/account/deletion_email_state.h"

#include <QRegularExpression>

#include "app/account/code_digits.h"

#include "app/errors/errors.h"

namespace quillon {

DeletionEmailState::DeletionEmailState(Submit submit, QObject* parent)
    : QObject(parent), _submitAction(std::move(submit)) {}

DeletionEmailState::~DeletionEmailState() { *_alive = false; }

void DeletionEmailState::setCode(const QString& text) {
  const QString digits = codeDigits(text);
  // Typing "12a" over "12" leaves the code unchanged but still emits changed, so a bound field
  // drops the stray letter.
  if (digits == _code && digits == text) return;
  _code = digits;
  Q_EMIT changed();
}

async::Future<void> DeletionEmailState::submit() {
  if (_submitting) return async::ready();
  static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}$"));
  if (!sixDigits.match(_code).hasMatch()) {
    _error = QStringLiteral("Введите 6 цифр из письма");
    Q_EMIT changed();
    return async::ready();
  }
  return _submit();
}

async::Future<void> DeletionEmailState::_submit() {
  // This copy of the flag outlives the object; test it after the await before touching members.
  const auto alive = _alive;
  _submitting = true;
  _error.reset();
  Q_EMIT changed();
  try {
    const async::Future<Json> sent = _submitAction(_code);
    const Json answer = co_await sent;
    if (!*alive) co_return;
    // Still submitting: the dialog stays shut to every other way out until it closes.
    _answer = answer.is_object() ? answer : Json::object();
    Q_EMIT finished(fromUtf8(compactJson(*_answer)));
  } catch (...) {
    if (!*alive) co_return;
    _submitting = false;
    _error = userError(std::current_exception());
    Q_EMIT changed();
  }
}

}  // namespace quillon
