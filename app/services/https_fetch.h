#pragma once
// A direct HTTPS GET of a subscription: certificates checked against the system's roots,
// redirects followed by hand and only to the same host over HTTPS, the body bounded in
// size and in how long each piece may take.

#include <QByteArray>
#include <QUrl>

#include "app/async/future.h"
#include "app/services/download_subscription.h"

namespace quillon {

struct FetchedBody {
  QByteArray body;
  Headers headers;
};

// Throws FormatError (refused redirect, bad status, too large), TimeoutError or
// NetworkError (socket, TLS, HTTP client).
async::Future<FetchedBody> fetchSubscriptionBody(QUrl address, DownloadLimits limits);

}  // namespace quillon
