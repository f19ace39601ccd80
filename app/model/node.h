#pragma once
// One VLESS server of a subscription.

#include <QString>
#include <optional>
#include <vector>

#include "app/model/json.h"

namespace quillon {

class Node {
 public:
  Node(QString uri, QString name, std::optional<Json> storedOutbound = std::nullopt);

  // The share link; for a server read from a JSON document, a link built from its parts.
  const QString& uri() const { return _uri; }
  const QString& name() const { return _name; }
  // The normalised outbound object of a server read from a JSON document.
  const std::optional<Json>& storedOutbound() const { return _storedOutbound; }

  // Reads a "vless://" share link; throws FormatError.
  static Node parse(const QString& link);

  // The proxy core's outbound object for this server, a fresh copy each call. Throws
  // FormatError only when the stored link is not a URI.
  Json outbound() const;
  // The outbound object sent with "connect": checked and refused unless the connection is
  // encrypted (TLS, REALITY or VLESS encryption). Throws FormatError.
  Json encryptedOutbound() const;

  Json toJson() const;
  static Node fromJson(const Json& object);  // throws TypeError

  bool operator==(const Node&) const = default;

 private:
  QString _uri;
  QString _name;
  std::optional<Json> _storedOutbound;
};

// Servers of one proxy-core outbound object of protocol VLESS; name counts only as a text.
std::vector<Node> _nodesFromOutbound(const Json& outbound, const Json& name);

// Servers of a subscription text (share links, Base64 of them, or a JSON document).
std::vector<Node> parseSubscription(const QString& text);

// Index of the previously selected server in a refreshed list, or -1.
int refreshedNodeIndex(const Node& node, const std::vector<Node>& nodes);

inline constexpr int kMaxServers = 500;
inline constexpr qsizetype kMaxSubscriptionChars = 2'097'152;

}  // namespace quillon
