/*
 * Connects the update checker to this machine by handing it functions for the installation, the
 * manifest and the storage, plus a scheduler. The platformUpdates without arguments fills in the
 * engine client, platform storage and system scheduler, while the other accepts substitutes.
 */
#include "app/app_update_platform.h"

#include <QSysInfo>

#include "app/app_version.h"
#include "app/errors/errors.h"
#include "app/vpn/native_vpn.h"

namespace quillon {

UpdateInstall currentInstall() {
  // The architecture is the one the program was built for, which can differ from that of the
  // running system.
  return UpdateInstall{QStringLiteral("linux"), QStringLiteral("direct"), QSysInfo::buildCpuArchitecture(),
                       installedVersion(), installedBuild()};
}

async::Future<QString> fetchUpdateManifest(RelayGet get) {
  const HttpResponse response = co_await get(QStringLiteral("/updates"));
  if (response.statusCode != 200) throw FormatError(QStringLiteral("update service unavailable"));
  co_return QString::fromUtf8(response.body);
}

std::shared_ptr<AppUpdates> platformUpdates(RelayGet get, std::shared_ptr<SecureStorage> storage,
                                            std::shared_ptr<Scheduler> scheduler) {
  // The storage lambdas each own a shared pointer, so the storage lives as long as they do.
  return AppUpdates::create([] { return async::ready(currentInstall()); },
                            [get] { return fetchUpdateManifest(get); },
                            [storage](QString key) { return storage->read(std::move(key)); },
                            [storage](QString key, QString value) { return storage->write(std::move(key), std::move(value)); },
                            std::move(scheduler));
}

std::shared_ptr<AppUpdates> platformUpdates() {
  return platformUpdates([](QString path) { return NativeVpn::control(std::move(path)); }, platformStorage(),
                         systemScheduler());
}

}  // namespace quillon
