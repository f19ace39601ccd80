/*
 * Turns the channel string of an offer into the three Russian texts that the update views show.
 * Store channels share two sentence patterns filled with the store's name, while a direct download
 * has wording of its own.
 */
#include "app/updates/update_texts.h"

namespace quillon {

namespace {

UpdateChannelTexts store(const QString& name, const QString& button) {
  return {QStringLiteral("Обновите приложение через ") + name + QStringLiteral("."),
          QStringLiteral("Установите новую версию через ") + name + QStringLiteral("."), button};
}

}  // namespace

UpdateChannelTexts updateChannelTexts(const QString& channel) {
  // The comparisons are exact and case-sensitive, so "Play" or an empty channel falls through to
  // the last case.
  if (channel == QStringLiteral("direct"))
    return {QStringLiteral("Установите новую версию поверх текущей. Ваши подписки сохранятся."),
            QStringLiteral("Скачайте новую версию и установите её поверх текущей. Подписки сохранятся."),
            QStringLiteral("Скачать обновление")};
  if (channel == QStringLiteral("play")) return store(QStringLiteral("Google Play"), QStringLiteral("Открыть Google Play"));
  if (channel == QStringLiteral("testflight"))
    return store(QStringLiteral("TestFlight"), QStringLiteral("Открыть TestFlight"));
  if (channel == QStringLiteral("appstore"))
    return store(QStringLiteral("App Store"), QStringLiteral("Открыть App Store"));
  // An unknown channel still gets a way to the download.
  UpdateChannelTexts other = store(QStringLiteral("App Store"), QString());
  // Overrides the empty button passed above, so the unknown channel shows the App Store sentences
  // with a neutral download button.
  other.button = QStringLiteral("Скачать обновление");
  return other;
}

}  // namespace quillon
