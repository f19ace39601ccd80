/*
 * Builds the QML singletons "Store" and "VipDay" and wires them to the home controller. The page
 * and the prompt know nothing of the controller: they receive callbacks that load data, open
 * payments or hide the offer, and its stateChanged signal makes them look again. The callbacks
 * hold the controller through a QPointer, because it may be destroyed before they run.
 */
#include "app/store/store_qml.h"

#include <QPointer>
#include <QQmlEngine>

#include "app/errors/errors.h"
#include "app/home/home_controller.h"
#include "app/home/wireguard_runtime.h"
#include "app/store/tariff_page.h"
#include "app/store/vip_day_prompt.h"
#include "app/updates/update_views.h"

namespace quillon {

namespace {

async::Future<Json> loadTariffs(QPointer<HomeController> home) {
  // Inside a coroutine this throw reaches the caller as a failed future. The controller is not
  // touched after the await, so it may vanish while the request runs.
  if (!home) throw StateError(QStringLiteral("disposed"));
  auto answer = home->api().request(QStringLiteral("/tariffs"), QStringLiteral("GET"), std::nullopt, true);
  const Json body = co_await answer;
  co_return body;
}

async::Future<void> hideVipDay(QPointer<HomeController> home) {
  if (!home) throw StateError(QStringLiteral("disposed"));
  auto answer = home->api().request(QStringLiteral("/marketing/vip2000/hide"), QStringLiteral("POST"), Json::object(), true);
  co_await answer;
}

async::Future<void> openCheckout(QUrl uri) {
  auto opened = openOnDesktop(std::move(uri));
  // A false answer becomes a failure, so the caller has a single error path.
  if (!co_await opened) throw StateError(QStringLiteral("Checkout unavailable"));
}

// The offer's inputs that the home controller and the WireGuard runtime own.
void feedVipDay(VipDayPrompt& prompt, HomeController* home) {
  const bool ready = home && home->ready() && home->dataConsent() && !home->busy() && !WireGuardRuntime::busy();
  prompt.setMayAppear(ready);
  // Signed out or without a controller the session is null, and the device id is then cleared
  // instead of keeping the previous account's.
  const Session session = home && home->signedIn() ? home->api().session() : nullptr;
  prompt.setDeviceId(session ? textMember(*session, "device_id") : std::nullopt);
}

}  // namespace

void registerStoreTypes(const char* module, int homeType) {
  // The factory runs when an engine first needs the singleton, and that engine then owns the
  // returned object. homeType is captured by value because registration has long returned by then.
  qmlRegisterSingletonType<TariffPage>(module, 1, 0, "Store", [homeType](QQmlEngine* engine, QJSEngine*) -> QObject* {
    QPointer<HomeController> home = engine->singletonInstance<HomeController*>(homeType);
    auto* page = new TariffPage([home] { return loadTariffs(home); },
                          [home](QUrl uri) -> async::Future<void> {
                            if (!home) return async::ready();
                            // openWebPayment reports trouble by throwing; it is turned into a
                            // failed future, the form in which OpenPayment reports errors.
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
    // Evaluated at each read of the offered property; the connection below makes QML read it again
    // when the controller changes.
    page->setOffered([home] { return home && home->signedIn() && home->canPurchaseAccess(); });
    if (home) QObject::connect(home, &HomeController::stateChanged, page, &TariffPage::changed);
    return page;
  });
  qmlRegisterSingletonType<VipDayPrompt>(module, 1, 0, "VipDay", [homeType](QQmlEngine* engine, QJSEngine*) -> QObject* {
    QPointer<HomeController> home = engine->singletonInstance<HomeController*>(homeType);
    auto* prompt = new VipDayPrompt(
        [home]() -> async::Future<Json> {
          // This lambda is not a coroutine, so the throw leaves the call itself and not through a
          // future.
          if (!home) throw StateError(QStringLiteral("disposed"));
          return home->api().request(QStringLiteral("/marketing/vip2000"), QStringLiteral("GET"), std::nullopt, true);
        },
        [home] { return hideVipDay(home); }, openCheckout, systemScheduler());
    QPointer<VipDayPrompt> guarded(prompt);
    // Shared by the signal and the listener list, hence the check that the prompt still exists.
    const auto feed = [guarded, home] {
      if (guarded) feedVipDay(*guarded, home);
    };
    // Signals and listeners report later changes, so the present state has to be fed once by hand.
    feed();
    if (home) QObject::connect(home, &HomeController::stateChanged, prompt, feed);
    const Listeners::Id busy = WireGuardRuntime::busyListeners().add(feed);
    // A listener is not a Qt connection and does not end with the prompt, so its id is removed
    // when the prompt is destroyed.
    QObject::connect(prompt, &QObject::destroyed, [busy] { WireGuardRuntime::busyListeners().remove(busy); });
    return prompt;
  });
}

}  // namespace quillon
