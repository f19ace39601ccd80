#pragma once
// The service's own subscription addresses and the connect links that lead to them.

#include <QString>
#include <optional>

namespace quillon {

// The lower-cased subscription id when uri is one of the service's own subscription
// addresses ("https://<service host>/sub/<id>", optionally "?format=json"), else none.
std::optional<QString> ownSubscriptionId(const QString& uri);

// The download address behind a connect link ("https://<service host>/connect2/<id>" or
// "quillon://connect/<id>"), else none.
std::optional<QString> subscriptionFromConnectLink(const QString& uri);

// The subscription id form: a UUID text.
bool isSubscriptionId(const QString& text);

}  // namespace quillon
