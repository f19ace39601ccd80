/*
 * Checks two Russian labels against tables of inputs and exact texts: the server count with its
 * plural form and the byte count with its unit.
 */
#include <gtest/gtest.h>

#include "app/model/labels.h"
#include "model_cases.h"

namespace quillon {
namespace {

using testing::q;

TEST(ServerCountLabel, RussianPlural) {
  // The last two digits go first: 11, 12, 14 and 111 take the plural of 5, while 101 is singular.
  // The negative rows agree with a non-negative remainder: -9 leaves 1 of 10 and 91 of 100.
  const std::vector<std::pair<int64_t, const char*>> cases = {
      {0, "0 серверов"},   {1, "1 сервер"},     {2, "2 сервера"},     {3, "3 сервера"},   {5, "5 серверов"},
      {11, "11 серверов"}, {12, "12 серверов"}, {14, "14 серверов"},  {21, "21 сервер"},  {22, "22 сервера"},
      {111, "111 серверов"}, {101, "101 сервер"}, {-1, "-1 серверов"}, {-21, "-21 серверов"}, {-9, "-9 сервер"}, {-12, "-12 серверов"}};
  for (const auto& [count, text] : cases) EXPECT_EQ(serverCountLabel(count), q(text)) << count;
}

TEST(BytesLabel, UnitsAndDecimals) {
  const int64_t tib = int64_t(1) << 40;
  // One decimal below 10 (1536 / 1024 = 1.5), none from 10 on; beyond ТБ the number just grows.
  const std::vector<std::pair<std::optional<int64_t>, const char*>> cases = {
      {std::nullopt, "Нет данных"}, {0, "0 Б"},           {1023, "1023 Б"},       {1024, "1.0 КБ"},
      {1536, "1.5 КБ"},             {10240, "10 КБ"},     {1048576, "1.0 МБ"},    {52428800, "50 МБ"},
      {tib * 1000, "1000 ТБ"},      {tib * 5 / 2, "2.5 ТБ"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(bytesLabel(bytes), q(text)) << bytes.value_or(-1);
}

}  // namespace
}  // namespace quillon
