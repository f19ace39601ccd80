#pragma once
// The storefront as the QML module gets it: the singleton "Store" (the tariff page) fed by
// "/tariffs" and handing payments to the home controller's openWebPayment, which records the
// checkout that the account refresh later recognises.

namespace quillon {

// homeType: the type id of the home controller's singleton.
void registerStoreTypes(const char* module, int homeType);

}  // namespace quillon
