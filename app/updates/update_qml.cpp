/*
 * Registers the update views as the QML singleton "Updates", and UpdatePrompt as a type that QML
 * can use but not create.
 */
#include "app/updates/update_qml.h"

#include <QQmlEngine>

#include "app/home/home_controller.h"
#include "app/updates/update_views.h"

namespace quillon {

void registerUpdateTypes(const char* module, int homeType) {
  qmlRegisterSingletonType<UpdateViews>(module, 1, 0, "Updates", [homeType](QQmlEngine* engine, QJSEngine*) -> QObject* {
    // homeType must be the id under which HomeController was registered as a singleton.
    auto* home = engine->singletonInstance<HomeController*>(homeType);
    // Shared: the views may outlive the controller within one QML engine.
    std::shared_ptr<AppUpdates> updates = home && home->updates() ? home->updates()->shared_from_this() : nullptr;
    // The QML engine takes ownership of the returned object.
    return new UpdateViews(std::move(updates), openOnDesktop, systemScheduler());
  });
  qmlRegisterUncreatableType<UpdatePrompt>(module, 1, 0, "UpdatePrompt", QStringLiteral("owned by Updates"));
}

}  // namespace quillon
