#pragma once
// Fetching a subscription by its download address: directly over HTTPS from any host, or
// through the engine's relay when the address is one of the service's own.

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "app/async/future.h"
#include "app/model/subscription.h"
#include "app/services/http_response.h"

namespace quillon {

struct DownloadLimits {
  std::chrono::milliseconds headWait{20000};   // for the response head
  std::chrono::milliseconds pieceWait{20000};  // for each next piece of the body
};

// The relay: GET of a service path through the engine (NativeVpn::control in the app).
using RelayFetch = std::function<async::Future<HttpResponse>(QString path)>;

async::Future<Subscription> downloadSubscription(QString address, std::optional<Subscription> previous = std::nullopt);
async::Future<Subscription> downloadSubscription(QString address, std::optional<Subscription> previous, RelayFetch relay,
                                                 DownloadLimits limits);

// The subscription made from a fetched text and its response headers.
Subscription _decodedSubscription(const QString& text, const Headers& headers, const QString& address,
                                  const std::optional<Subscription>& previous, const QString& host);

inline constexpr qsizetype kMaxSubscriptionBytes = 2'097'152;

}  // namespace quillon
