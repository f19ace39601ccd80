#pragma once
// The update checker wired to this machine: the installation from the build, the manifest
// through the engine's relay, the dismissal in the user's secure storage.

#include <QString>
#include <functional>
#include <memory>

#include "app/app_updates.h"
#include "app/async/future.h"
#include "app/services/http_response.h"
#include "app/storage/secure_storage.h"
#include "app/timing/scheduler.h"

namespace quillon {

// This installation as release manifests name it.
UpdateInstall currentInstall();

// A GET of a service path through the engine's relay.
using RelayGet = std::function<async::Future<HttpResponse>(QString path)>;

// The manifest text of "/updates"; any status but 200 is FormatError("update service
// unavailable").
async::Future<QString> fetchUpdateManifest(RelayGet get);

std::shared_ptr<AppUpdates> platformUpdates(RelayGet get, std::shared_ptr<SecureStorage> storage,
                                            std::shared_ptr<Scheduler> scheduler);
// With the engine client, the platform storage and the system clock.
std::shared_ptr<AppUpdates> platformUpdates();

}  // namespace quillon
