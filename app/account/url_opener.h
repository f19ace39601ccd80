#pragma once
// Opening an address in the user's browser, behind one hook so that tests see what would
// have been opened instead of starting a browser.

#include <QUrl>
#include <functional>

namespace quillon {

// Whether the desktop took the address.
bool openInBrowser(const QUrl& url);
// Replaces the desktop's handler; an empty function puts it back.
void useBrowser(std::function<bool(const QUrl&)> open);

}  // namespace quillon
