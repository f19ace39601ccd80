#include "app/errors/errors.h"

namespace quillon {

namespace {

// Parser messages that quote the input (a link, a document, markup from a web page) or
// run long are not fit for a banner.
bool quotesInput(const QString& message) {
  return message.size() > 240 || message.contains(QStringLiteral("vless://")) || message.contains(u'{') ||
         message.contains(u'<');
}

}  // namespace

QString userError(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ApiError& e) {
    return e.message();
  } catch (const FormatError& e) {
    if (quotesInput(e.message()))
      return QStringLiteral("Не удалось прочитать подписку. Проверьте ссылку или формат JSON.");
    return e.message();
  } catch (const PlatformError&) {
    return QStringLiteral("Не удалось подключиться к серверу. Выберите другой сервер или обновите подписку.");
  } catch (const NetworkError&) {
    return QStringLiteral("Не удалось загрузить данные. Проверьте интернет и повторите попытку.");
  } catch (const TimeoutError&) {
    return QStringLiteral("Не удалось загрузить данные. Проверьте интернет и повторите попытку.");
  } catch (...) {
  }
  return QStringLiteral("Не удалось выполнить действие. Повторите попытку.");
}

}  // namespace quillon
