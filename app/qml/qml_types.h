#pragma once
// The one place where controllers become visible to QML (module "Quillon"). A screen's
// controller is added here, and its view imports "Quillon".

namespace quillon {

struct AppPlatform;

void registerQmlTypes(const AppPlatform& platform);

}  // namespace quillon
