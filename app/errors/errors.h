#pragma once
// The failures the app throws. Each carries its text as it may reach the user; userError
// decides which of them a screen shows as they stand.

#include <QByteArray>
#include <QString>
#include <exception>
#include <optional>

namespace quillon {

class AppError : public std::exception {
 public:
  explicit AppError(QString message);
  const QString& message() const { return _message; }
  const char* what() const noexcept override { return _utf8.constData(); }

 private:
  QString _message;
  QByteArray _utf8;
};

// Input that is not what it claims to be: a subscription text, a link, a document.
class FormatError : public AppError {
 public:
  using AppError::AppError;
};

// Stored data whose members have the wrong type.
class TypeError : public AppError {
 public:
  using AppError::AppError;
};

// A call of the service that did not give the answer asked for.
class ApiError : public AppError {
 public:
  ApiError(QString message, int statusCode, std::optional<QString> error = std::nullopt,
           std::optional<QString> sessionState = std::nullopt);
  int statusCode() const { return _statusCode; }
  const std::optional<QString>& error() const { return _error; }
  const std::optional<QString>& sessionState() const { return _sessionState; }

 private:
  int _statusCode;
  std::optional<QString> _error;
  std::optional<QString> _sessionState;
};

// A failure reported by a platform channel, with a machine code beside the text.
class PlatformError : public AppError {
 public:
  PlatformError(QString code, QString message);
  const QString& code() const { return _code; }

 private:
  QString _code;
};

// A request to the engine that failed: "vpn", "vpn_stopped", "control_dns" or a code
// beginning "control_connection_".
class EngineCallError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// The operating system could not run the engine program.
class EngineStartError : public AppError {
 public:
  using AppError::AppError;
};

// An operation used in a state that does not allow it.
class StateError : public AppError {
 public:
  using AppError::AppError;
};

class TimeoutError : public AppError {
 public:
  using AppError::AppError;
};

// The network said no: a socket, TLS or HTTP client failure.
class NetworkError : public AppError {
 public:
  using AppError::AppError;
};

// The text a screen shows for any failure.
QString userError(std::exception_ptr error);

}  // namespace quillon
