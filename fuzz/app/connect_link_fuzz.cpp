// Links that reach the app from outside (a start argument, a page's "quillon://" link): a
// connect link leads only to one of the service's own subscription addresses, of the same id.
// "@host@" in an input stands for this build's service host, so that one seed holds in every
// build.
#include <cstdint>
#include <cstdlib>

#include "app/services/subscription_address.h"
#include "quillon/build_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QString link = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  link.replace(QStringLiteral("@host@"), QString::fromLatin1(quillon::settings::kServiceHost));
  if (auto id = quillon::ownSubscriptionId(link); id && (!quillon::isSubscriptionId(*id) || *id != id->toLower()))
    std::abort();
  if (auto address = quillon::subscriptionFromConnectLink(link)) {
    auto id = quillon::ownSubscriptionId(*address);
    if (!id || !address->contains(*id)) std::abort();
  }
  return 0;
}
