/*
 * Sends an address to a replaceable process-wide function when one is set, and to the desktop's
 * URL handler otherwise.
 */
#include "app/account/url_opener.h"

#include <QDesktopServices>

namespace quillon {

namespace {
std::function<bool(const QUrl&)>& opener() {
  static std::function<bool(const QUrl&)> open;
  return open;
}
}  // namespace

bool openInBrowser(const QUrl& url) { return opener() ? opener()(url) : QDesktopServices::openUrl(url); }

void useBrowser(std::function<bool(const QUrl&)> open) { opener() = std::move(open); }

}  // namespace quillon
