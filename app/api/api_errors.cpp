/*
 * Turns a failed service answer into an ApiError with a Russian message for the user. apiErrorFor
 * reads the code, session state and device name from the body, tries the special cases first, then
 * the table of known codes, and falls back to the bare status number. The code travels along in
 * the error, so callers can branch on it instead of on the text.
 */
#include "app/api/api_errors.h"

#include <map>

namespace quillon {

namespace {

const std::map<QString, QString>& knownCodes() {
  static const std::map<QString, QString> texts = {
      {"invalid_or_pending", "Код неверный, истёк или ссылка ещё не подтверждена"},
      {"rate_limited", "Слишком много попыток. Подождите перед повтором"},
      {"unauthorized", "Войдите заново"},
      {"wireguard_other_slot_owned", "На этом устройстве уже занят другой конфиг. Отключите VPN и освободите прежний слот."},
      {"wireguard_device_busy",
       "Конфиг занят другим устройством. Отключите WireGuard на нём и освободите конфиг, затем попробуйте снова."},
      {"wireguard_binding_changed", "Назначение конфига изменилось. Обновите список и повторите действие."},
      {"wireguard_installation_required", "Для привязки конфига войдите в аккаунт заново на этом устройстве."},
      {"temporarily_unavailable", "Сервер временно недоступен"},
      {"email_unavailable", "Не удалось отправить письмо"},
      {"slow_down", "Подождите перед повтором"},
      {"invalid_request", "Проверьте email или код и повторите попытку"},
      {"account_unavailable", "Не удалось загрузить аккаунт. Повторите вход"},
      {"invalid_credentials", "Неверный email или пароль"},
      {"password_unavailable", "Вход по паролю временно недоступен. Используйте код из письма"},
      {"invalid_deletion_confirmation",
       "Код неверный, истёк или уже использован. Проверьте письмо или запросите новый код."},
      {"verified_email_required", "Для удаления сначала подтвердите email аккаунта на сайте Quillon."},
      {"deletion_unavailable", "Удаление временно недоступно. Аккаунт сохранён. Повторите позже."},
  };
  return texts;
}

bool endsSession(const std::optional<QString>& state) { return state && (*state == u"revoked" || *state == u"expired"); }

}  // namespace

// Status 0 marks an error raised in the app rather than answered by the service, so checks for 401
// do not match it.
ApiError accountChanged() { return ApiError(QStringLiteral("Аккаунт изменился. Повторите действие."), 0); }

ApiError apiErrorFor(const QString& path, int status, const Json& body) {
  const std::optional<QString> code = textMember(body, "error");
  const std::optional<QString> state = textMember(body, "session_state");
  const bool sessionCall = path == u"/auth/refresh" || path == u"/auth/reconcile";

  QString message;
  const std::optional<QString> device = textMember(body, "device_name");
  // A refresh refused without an ending state can be tried again, so the table's request to sign
  // in anew would mislead.
  if (sessionCall && code == u"unauthorized" && !endsSession(state)) {
    message = QStringLiteral("Не удалось обновить вход. Повторим автоматически.");
  } else if (code == u"wireguard_device_busy" && device) {
    // Without a device name, the table's general wording for this code is used.
    message = QStringLiteral("Конфиг занят устройством «") + *device +
              QStringLiteral("». Отключите WireGuard на нём и освободите конфиг, затем попробуйте снова.");
  } else if (auto known = code ? knownCodes().find(*code) : knownCodes().end(); known != knownCodes().end()) {
    message = known->second;
  } else {
    // Reached when the code is missing or not in the table: status 502 gives «Ошибка сервера
    // (502)».
    message = QStringLiteral("Ошибка сервера (%1)").arg(status);
  }
  // The state is passed on for the two session calls alone; a "revoked" in the answer to another
  // path is dropped here.
  return ApiError(message, status, code, sessionCall && endsSession(state) ? state : std::nullopt);
}

}  // namespace quillon
