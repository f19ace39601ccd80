#pragma once
// A small RFC 3986 reader for the links the app handles (share links, connect links,
// subscription addresses): the parts as written, with the host normalised the way URI
// libraries do it (lower case, an IPv6 literal without brackets).

#include <QString>
#include <optional>
#include <utility>
#include <vector>

namespace quillon {

struct Uri {
  QString scheme;  // lower case
  bool hasAuthority = false;
  QString userInfo;  // as written (percent escapes kept)
  bool hasUserInfo = false;
  QString host;   // percent-decoded, lower case, IPv6 without brackets
  int port = -1;  // -1 when the link names none
  QString path;   // as written
  std::optional<QString> query;     // as written, without "?"
  std::optional<QString> fragment;  // as written, without "#"

  // Throws FormatError with the reason when the text is not a URI.
  static Uri parse(const QString& text);

  // Path segments percent-decoded; an empty path has none.
  std::vector<QString> pathSegments() const;
};

// Percent escapes decoded as strict UTF-8; none when an escape or the bytes are bad.
std::optional<QString> percentDecode(const QString& text, bool plusIsSpace = false);

// Every character outside the unreserved set and `keep` percent-encoded as UTF-8.
QString percentEncode(const QString& text, const char* keep);

// "a=b&c=d" form-encoded: pairs in order. Throws FormatError on a bad escape.
std::vector<std::pair<QString, QString>> formParameters(const QString& query);

// The first value of a parameter, or none.
std::optional<QString> firstParameter(const std::vector<std::pair<QString, QString>>& parameters, const QString& name);

}  // namespace quillon
