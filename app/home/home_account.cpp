// The account's own operations as far as the home screen needs them today. Sign-in, the
// account refresh from "/me" and the rest of the account's flows live with the account
// screens; until they are built here these leave the account untouched: a signed-out app
// has nothing to refresh, and login answers "not signed in".

#include "app/home/home_controller.h"

namespace quillon {

async::Future<void> HomeController::refreshAccount(bool manual) {
  (void)manual;
  // Without a session there is nothing to refresh; with one, the account screens refresh.
  return async::ready();
}

async::Future<void> HomeController::login() { return async::ready(); }

void HomeController::openLogin() {
  if (_busy) return;
  detach(guard([this] { return login(); }));
}

void HomeController::refreshAccess() {
  if (_busy) return;
  detach(guard([this] { return refreshAccount(true); }));
}

}  // namespace quillon
