/*
 * Splits a URI into its parts and supplies the percent coding around it. Uri::parse moves one
 * index from left to right through scheme, authority, path, query and fragment, each step starting
 * where the last one stopped. The host comes out decoded and in lower case; user info, path, query
 * and fragment stay encoded, so whoever uses them must decode them exactly once. parse and
 * formParameters throw FormatError on bad input, while percentDecode returns none and leaves the
 * choice to its caller.
 */
#include "app/model/uri.h"

#include <QStringList>
#include <cstring>

#include "app/errors/errors.h"
#include "app/model/utf8.h"

namespace quillon {

namespace {

bool isAlpha(QChar c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }
bool isHex(QChar c) { return isDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }
bool isUnreserved(QChar c) { return isAlpha(c) || isDigit(c) || c == u'-' || c == u'.' || c == u'_' || c == u'~'; }
bool isSubDelim(QChar c) { return QStringView(u"!$&'()*+,;=").contains(c); }

[[noreturn]] void bad(const QString& reason, const QString& text) {
  throw FormatError(reason + QStringLiteral(": ") + text);
}

// Validates percent escapes of a component that must be ASCII from a restricted set.
bool validComponent(QStringView part, bool allowColon) {
  for (qsizetype i = 0; i < part.size(); ++i) {
    QChar c = part[i];
    if (c == u'%') {
      // Two characters must follow the percent sign: in "a%4" the sign is at 1 and 1 + 2 reaches
      // the size 3, so it is refused, while "a%41" passes.
      if (i + 2 >= part.size()) return false;
      if (!isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
      i += 2;
    } else if (!(isUnreserved(c) || isSubDelim(c) || (allowColon && c == u':'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Uri Uri::parse(const QString& text) {
  Uri uri;
  qsizetype i = 0;
  const qsizetype n = text.size();

  // scheme
  qsizetype colon = -1;
  for (qsizetype k = 0; k < n; ++k) {
    QChar c = text[k];
    if (c == u':') {
      colon = k;
      break;
    }
    // One of these before any colon means there is no scheme: "a/b:c" is all path.
    if (c == u'/' || c == u'?' || c == u'#') break;
  }
  if (colon == 0) bad(QStringLiteral("Invalid empty scheme"), text);
  if (colon > 0) {
    QStringView scheme(text.constData(), colon);
    if (!isAlpha(scheme[0])) bad(QStringLiteral("Scheme not starting with alphabetic character"), text);
    for (QChar c : scheme)
      if (!(isAlpha(c) || isDigit(c) || c == u'+' || c == u'-' || c == u'.'))
        bad(QStringLiteral("Illegal scheme character"), text);
    uri.scheme = scheme.toString().toLower();
    i = colon + 1;
  }

  // authority
  if (n - i >= 2 && text[i] == u'/' && text[i + 1] == u'/') {
    uri.hasAuthority = true;
    i += 2;
    qsizetype end = i;
    while (end < n && text[end] != u'/' && text[end] != u'?' && text[end] != u'#') ++end;
    QStringView authority(text.constData() + i, end - i);
    i = end;
    // The last "@" separates, so an earlier one lands in the user info, where validComponent
    // refuses it.
    if (qsizetype at = authority.lastIndexOf(u'@'); at >= 0) {
      uri.hasUserInfo = true;
      uri.userInfo = authority.left(at).toString();
      if (!validComponent(uri.userInfo, true)) bad(QStringLiteral("Invalid user info"), text);
      authority = authority.mid(at + 1);
    }
    QStringView hostPart = authority;
    QStringView portPart;
    bool hasPort = false;
    // Bracketed hosts are handled before the port search, which would mistake their colons for the
    // separator. In "[::1]:443" the bracket closes at 4, leaving "::1" as host and ":443" after
    // it.
    if (authority.startsWith(u'[')) {
      qsizetype close = authority.indexOf(u']');
      if (close < 0) bad(QStringLiteral("Missing end `]` to match `[` in host"), text);
      QStringView literal = authority.mid(1, close - 1);
      if (literal.isEmpty()) bad(QStringLiteral("Invalid IPv6 host"), text);
      // Only the characters are checked, not whether they form a valid address.
      for (QChar c : literal)
        if (!(isHex(c) || c == u':' || c == u'.')) bad(QStringLiteral("Invalid IPv6 host"), text);
      uri.host = literal.toString().toLower();
      QStringView after = authority.mid(close + 1);
      if (!after.isEmpty()) {
        if (after[0] != u':') bad(QStringLiteral("Invalid end of authority"), text);
        hasPort = true;
        portPart = after.mid(1);
      }
    } else {
      // The port follows the last colon. Any colon still in the host part is refused below, so an
      // IPv6 address without brackets is an error.
      if (qsizetype c = authority.lastIndexOf(u':'); c >= 0) {
        hostPart = authority.left(c);
        portPart = authority.mid(c + 1);
        hasPort = true;
      }
      if (!validComponent(hostPart, false)) bad(QStringLiteral("Invalid character in host"), text);
      auto decoded = percentDecode(hostPart.toString());
      if (!decoded) bad(QStringLiteral("Invalid host encoding"), text);
      uri.host = decoded->toLower();
    }
    // A colon with nothing after it leaves the port as if none were given.
    if (hasPort && !portPart.isEmpty()) {
      // Nine digits at most reach 999999999, which fits an int, so the conversion cannot overflow.
      // The limit of 65535 is left to the callers.
      if (portPart.size() > 9) bad(QStringLiteral("Invalid port"), text);
      for (QChar c : portPart)
        if (!isDigit(c)) bad(QStringLiteral("Invalid port"), text);
      uri.port = portPart.toInt();
    }
  }

  qsizetype pathEnd = i;
  while (pathEnd < n && text[pathEnd] != u'?' && text[pathEnd] != u'#') ++pathEnd;
  uri.path = text.mid(i, pathEnd - i);
  i = pathEnd;
  if (i < n && text[i] == u'?') {
    // The query ends at the first "#", so a later "?" belongs to the fragment. A bare "?" gives an
    // empty query, which differs from none.
    qsizetype end = text.indexOf(u'#', i);
    if (end < 0) end = n;
    uri.query = text.mid(i + 1, end - i - 1);
    i = end;
  }
  if (i < n && text[i] == u'#') uri.fragment = text.mid(i + 1);
  // Covers the entire text, because path, query and fragment have had no character check of their
  // own.
  for (QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) bad(QStringLiteral("Invalid character"), text);
  return uri;
}

std::vector<QString> Uri::pathSegments() const {
  std::vector<QString> segments;
  if (path.isEmpty()) return segments;
  QString body = path.startsWith(u'/') ? path.mid(1) : path;
  // Splitting comes before decoding, so an escaped "%2F" stays inside its segment. "/a/b" gives
  // "a" and "b"; "/" gives one empty segment.
  for (const QString& piece : body.split(u'/')) segments.push_back(percentDecode(piece).value_or(piece));
  return segments;
}

std::optional<QString> percentDecode(const QString& text, bool plusIsSpace) {
  if (!text.contains(u'%') && !(plusIsSpace && text.contains(u'+'))) return text;
  const QByteArray utf8 = text.toUtf8();
  // Decoding never lengthens the text, so the encoded size is enough; the unused rest is cut off
  // at the end.
  QByteArray bytes(utf8.size(), Qt::Uninitialized);
  qsizetype n = 0;
  for (qsizetype i = 0; i < utf8.size(); ++i) {
    char c = utf8[i];
    if (c == '%') {
      if (i + 2 >= utf8.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      int hi = hex(utf8[i + 1]), lo = hex(utf8[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Escapes give bytes, not characters: "%D0%90" is two bytes but one letter, so UTF-8 is read
      // only after all bytes are joined.
      bytes[n++] = char(hi * 16 + lo);
      i += 2;
    } else {
      bytes[n++] = plusIsSpace && c == '+' ? ' ' : c;
    }
  }
  bytes.truncate(n);
  return decodeUtf8Strict(bytes);
}

QString percentEncode(const QString& text, const char* keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const QByteArray utf8 = text.toUtf8();
  QString out;
  out.reserve(utf8.size());
  for (char ch : utf8) {
    // Unsigned, so that bytes from 0x80 up stay positive and both halves below index the digit
    // table within 0 to 15.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && (isUnreserved(QChar(c)) || std::strchr(keep, c) != nullptr)) {
      out.append(QChar(c));
    } else {
      out.append(u'%');
      out.append(QChar(kHex[c >> 4]));
      out.append(QChar(kHex[c & 15]));
    }
  }
  return out;
}

std::vector<std::pair<QString, QString>> formParameters(const QString& query) {
  std::vector<std::pair<QString, QString>> pairs;
  if (query.isEmpty()) return pairs;
  for (const QString& piece : query.split(u'&')) {
    if (piece.isEmpty()) continue;
    // Splitting at "&" and the first "=" comes before decoding, so escaped separators remain data.
    // "a=b=c" gives "a" with "b=c", and a piece without "=" gets an empty value.
    qsizetype eq = piece.indexOf(u'=');
    QString key = eq < 0 ? piece : piece.left(eq);
    QString value = eq < 0 ? QString() : piece.mid(eq + 1);
    // A plus sign means a space only in form data, hence the flag here and not for path segments.
    auto k = percentDecode(key, true);
    auto v = percentDecode(value, true);
    if (!k || !v) throw FormatError(QStringLiteral("Illegal percent encoding in URI: ") + piece);
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return pairs;
}

std::optional<QString> firstParameter(const std::vector<std::pair<QString, QString>>& parameters, const QString& name) {
  // Parameters keep the order of the query, so the first of several with the same name wins.
  for (const auto& [key, value] : parameters)
    if (key == name) return value;
  return std::nullopt;
}

}  // namespace quillon
