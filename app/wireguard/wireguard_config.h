#pragma once
// A WireGuard configuration checked before the app stores it or hands it to the engine: a
// closed set of sections and keys, so that no script hook or other extension ever reaches the
// tunnel, and a normalised copy with an identifier that survives comments, spacing and key
// order. The app refuses everything the engine's own check would refuse, with a text the user
// can act on, so that a configuration that imports always connects.

#include <QString>

namespace quillon {

inline constexpr qsizetype kWireGuardConfigMaxBytes = 65536;

class WireGuardConfig {
 public:
  // The checked configuration, or a FormatError with the text the user sees.
  static WireGuardConfig parse(const QString& text);

  // The normalised text: one "[Interface]" and its peers, "key = value" lines in the order read.
  const QString& configuration() const { return _configuration; }
  // digest of the private key, "|" and the peers' public keys joined by "|".
  const QString& id() const { return _id; }

 private:
  WireGuardConfig(QString configuration, QString id) : _configuration(std::move(configuration)), _id(std::move(id)) {}

  QString _configuration;
  QString _id;
};

}  // namespace quillon
