#include "app/qml/qml_types.h"

#include <QQmlEngine>

#include "app/account/qr_image.h"
#include "app/home/home_qml.h"
#include "app/qml/app_entry.h"
#include "app/store/store_qml.h"
#include "app/updates/update_qml.h"

namespace quillon {

namespace {
constexpr const char* kModule = "Quillon";
}

void registerQmlTypes(const AppPlatform& platform) {
  // Singletons are created by the engine on first use and die with it, and with them every
  // timer and listener of a screen.
  Messenger* messenger = &platform.messenger;
  LinkStream* links = &platform.links;
  // The home screen's controller: one per engine, started when the screen first reads it.
  const int home = qmlRegisterSingletonType<HomeController>(
      kModule, 1, 0, "Home",
      [messenger, links](QQmlEngine* engine, QJSEngine*) -> QObject* {
        // The home screen is the first thing loaded: the TV sign-in's QR codes are drawn from then on.
        engine->addImageProvider(QStringLiteral("qr"), new QrImageProvider);
        return createHomeController(*messenger, *links);
      });
  registerUpdateTypes(kModule, home);
  registerStoreTypes(kModule, home);
}

}  // namespace quillon
