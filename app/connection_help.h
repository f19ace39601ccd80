#pragma once
// Why a connection may not work, as far as the app can tell: the service's own recent check
// of each account server, advice for mobile networks with white-list restrictions, and the
// texts for the engine's network reason codes.

#include <QString>
#include <array>
#include <map>
#include <optional>
#include <vector>

#include "app/model/date_time.h"
#include "app/model/json.h"
#include "app/model/node.h"

namespace quillon {

// Where users with trouble are sent.
inline constexpr char kSupportAddress[] = "support@quillon.online";

struct ConnectionProbe {
  QString status = QStringLiteral("unknown");  // "ok", "degraded", "probe_failed" or "unknown"
  std::optional<DateTime> checkedAt;

  QString message() const;
  bool operator==(const ConnectionProbe&) const = default;
};

// Server link ("uri") → the service's check of it, from the account object of "/me". Only
// checks at most 35 minutes old keep their status.
std::map<QString, ConnectionProbe> connectionProbes(const Json& account, DateTime now);

enum class HelpNetwork { megafonYota, otherMobile, wifiOrUnknown };

inline constexpr std::array<HelpNetwork, 3> kHelpNetworks = {HelpNetwork::megafonYota, HelpNetwork::otherMobile,
                                                             HelpNetwork::wifiOrUnknown};
QString label(HelpNetwork network);

struct ConnectionHelp {
  std::optional<QString> serverName;  // the recommended server
  std::optional<int> index;           // its position in the account's server list
  bool excluded = false;              // the account's plan does not include it

  // servers: the account's own list; capabilities: the account's capabilities object.
  static ConnectionHelp forNetwork(HelpNetwork network, const std::vector<Node>& servers, const Json& capabilities);
  QString message() const;
  bool operator==(const ConnectionHelp&) const = default;
};

// The text for an engine network reason code; none for codes without one.
std::optional<QString> connectionNetworkMessage(const QString& reason);

}  // namespace quillon
