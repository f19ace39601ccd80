#include "app/qml/app_entry.h"

#include <QFont>
#include <QGuiApplication>
#include <QLocale>
#include <QQuickStyle>

#include "app/qml/qml_types.h"

namespace quillon {

QUrl startApp(const AppPlatform& platform) {
  // Every text is a Russian literal; the locale only fixes how numbers and dates are formatted.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  QQuickStyle::setStyle(QStringLiteral("Material"));
  // Dialogs and menus that the toolkit creates outside the root item use the app's font too.
  QGuiApplication::setFont(QFont(QStringLiteral("Manrope")));
  registerQmlTypes(platform);
  return QUrl(QStringLiteral("qrc:/quillon/QuillonApp.qml"));
}

}  // namespace quillon
