/*
 * Constructors that store the text and codes of the app's failures.
 */
#include "app/errors/errors.h"

namespace quillon {

// what() returns a pointer into _utf8, so the bytes live in the error itself. _message must stay
// declared before _utf8, which is built from it.
AppError::AppError(QString message) : _message(std::move(message)), _utf8(_message.toUtf8()) {}

ApiError::ApiError(QString message, int statusCode, std::optional<QString> error,
                   std::optional<QString> sessionState)
    : AppError(std::move(message)),
      _statusCode(statusCode),
      _error(std::move(error)),
      _sessionState(std::move(sessionState)) {}

PlatformError::PlatformError(QString code, QString message) : AppError(std::move(message)), _code(std::move(code)) {}

}  // namespace quillon
