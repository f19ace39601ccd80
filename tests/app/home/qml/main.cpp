// Component tests of the home screen's QML (Qt Quick Test): the components from the app's
// module, with the Home controller on memory storage and an engine that cannot be started.

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QtQuickTest>

#include "app/desktop/desktop_helper_client.h"
#include "app/errors/errors.h"
#include "app/home/home_controller.h"
#include "app/vpn/native_vpn.h"
#include "memory_storage.h"

namespace {

// Qt Quick Test finds these slots by name and calls them around the QML tests, so a renamed slot
// would silently no longer run.
class Setup : public QObject {
  Q_OBJECT

 public Q_SLOTS:
  void applicationAvailable() {
    QGuiApplication::clipboard()->clear();
    // Installed before a controller exists, so that no call can reach a real engine: the launcher
    // fails on each start.
    quillon::WindowsVpn::useClient(std::make_shared<quillon::DesktopHelperClient>([] {
      return quillon::async::failure<std::shared_ptr<quillon::EngineProcess>>(
          quillon::EngineStartError(QStringLiteral("no engine in component tests")));
    }));
  }

  void qmlEngineAvailable(QQmlEngine*) {
    using namespace quillon;
    auto storage = std::make_shared<testing::MemoryStorage>();
    HomeEnvironment env;
    env.storage = storage;
    // Shares the storage object with the controller, so both see the same values.
    env.api = std::make_shared<ClientApi>(storage);
    env.scheduler = systemScheduler();
    // The scheduler is captured by value because env is moved from below, before the controller
    // may call this.
    env.makeLatency = [scheduler = env.scheduler] {
      return ServerLatency::create([](Json) { return async::failure<Json>(StateError(QStringLiteral("none"))); },
                                   scheduler);
    };
    env.makeUpdates = [] { return std::shared_ptr<AppUpdates>(); };
    _home = new HomeController(std::move(env));
    // Registration does not take ownership, which is why cleanupTestCase() deletes the controller.
    qmlRegisterSingletonInstance("Quillon", 1, 0, "Home", _home);
  }

  void cleanupTestCase() {
    delete _home;
    _home = nullptr;
  }

 private:
  quillon::HomeController* _home = nullptr;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(home_components, Setup)

#include "main.moc"
