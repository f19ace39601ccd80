// The release manifest comes from the network: choosing from it fails only with a format
// error, and a release it offers is newer than the installation and lies at an address this
// installation may open. "@host@" in an input stands for this build's service host, so that
// one seed holds in every build.
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "app/app_updates.h"
#include "app/errors/errors.h"
#include "quillon/build_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QString manifest = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  manifest.replace(QStringLiteral("@host@"), QString::fromLatin1(quillon::settings::kServiceHost));
  const quillon::UpdateInstall install{QStringLiteral("linux"), QStringLiteral("stable"), QStringLiteral("x86_64"),
                                       QStringLiteral("1.4.2"), 120};
  std::optional<quillon::UpdateOffer> offer;
  try {
    offer = quillon::chooseUpdate(manifest, install);
  } catch (const quillon::FormatError&) {
    return 0;
  }
  if (!offer) return 0;
  if (quillon::updateUrl(offer->url, install) != offer->url) std::abort();
  const int against = quillon::compareUpdateVersion(offer->version, install.version);
  if (against < 0 || (against == 0 && offer->build <= install.build)) std::abort();
  return 0;
}
