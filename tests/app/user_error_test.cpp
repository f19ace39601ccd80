/*
 * Passes a table of stored exceptions to userError and compares the text it returns with the text
 * expected for that row. The rows cover the app's own error types, a standard exception and a
 * thrown int.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/errors/errors.h"
#include "model_cases.h"

namespace quillon {
namespace {

using testing::q;

TEST(UserError, EachFailureKindGetsItsText) {
  const QString kRead = q("Не удалось прочитать подписку. Проверьте ссылку или формат JSON.");
  const QString kServer = q("Не удалось подключиться к серверу. Выберите другой сервер или обновите подписку.");
  const QString kNetwork = q("Не удалось загрузить данные. Проверьте интернет и повторите попытку.");
  const QString kOther = q("Не удалось выполнить действие. Повторите попытку.");
  // A std::exception_ptr lets one table hold unrelated types, even the int 42, which has no
  // message to read. A FormatError keeps its own text up to 240 characters: the row with 240 comes
  // back unchanged, while 241, a brace, an HTML tag or the English port message gives kRead.
  const std::vector<std::pair<std::exception_ptr, QString>> cases = {
      {std::make_exception_ptr(ApiError(q("Войдите заново"), 401)), q("Войдите заново")},
      {std::make_exception_ptr(ApiError(q("{raw}"), 500)), q("{raw}")},  // service texts stand as they are
      {std::make_exception_ptr(FormatError(q("Подписка слишком большая"))), q("Подписка слишком большая")},
      {std::make_exception_ptr(FormatError(q("Invalid port: vless://x"))), kRead},
      {std::make_exception_ptr(FormatError(q("bad {"))), kRead},
      {std::make_exception_ptr(FormatError(q("<html>"))), kRead},
      {std::make_exception_ptr(FormatError(QString(241, u'x'))), kRead},
      {std::make_exception_ptr(FormatError(QString(240, u'x'))), QString(240, u'x')},
      {std::make_exception_ptr(EngineCallError(q("vpn"), q("Не удалось выполнить действие VPN."))), kServer},
      {std::make_exception_ptr(PlatformError(q("x"), q("y"))), kServer},
      {std::make_exception_ptr(NetworkError(q("connection refused"))), kNetwork},
      {std::make_exception_ptr(TimeoutError(q("late"))), kNetwork},
      {std::make_exception_ptr(TypeError(q("bad type"))), kOther},
      {std::make_exception_ptr(std::runtime_error("x")), kOther},
      {std::make_exception_ptr(42), kOther},
  };
  // The row index is printed on a mismatch, since an exception_ptr shows nothing useful.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(userError(cases[i].first), cases[i].second) << i;
}

}  // namespace
}  // namespace quillon
