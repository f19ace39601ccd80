#include "app/store/store_qml.h"

#include <QPointer>
#include <QQmlEngine>

#include "app/errors/errors.h"
#include "app/home/home_controller.h"
#include "app/store/tariff_page.h"

namespace quillon {

namespace {

async::Future<Json> loadTariffs(QPointer<HomeController> home) {
  if (!home) throw StateError(QStringLiteral("disposed"));
  auto answer = home->api().request(QStringLiteral("/tariffs"), QStringLiteral("GET"), std::nullopt, true);
  const Json body = co_await answer;
  co_return body;
}

}  // namespace

void registerStoreTypes(const char* module, int homeType) {
  qmlRegisterSingletonType<TariffPage>(module, 1, 0, "Store", [homeType](QQmlEngine* engine, QJSEngine*) -> QObject* {
    QPointer<HomeController> home = engine->singletonInstance<HomeController*>(homeType);
    auto* page = new TariffPage([home] { return loadTariffs(home); },
                          [home](QUrl uri) -> async::Future<void> {
                            if (!home) return async::ready();
                            try {
                              home->openWebPayment(uri.toString(QUrl::FullyEncoded));
                            } catch (...) {
                              async::Promise<void> failed;
                              failed.reject(std::current_exception());
                              return failed.future();
                            }
                            return async::ready();
                          },
                          systemScheduler());
    page->setOffered([home] { return home && home->signedIn() && home->canPurchaseAccess(); });
    if (home) QObject::connect(home, &HomeController::stateChanged, page, &TariffPage::changed);
    return page;
  });
}

}  // namespace quillon
