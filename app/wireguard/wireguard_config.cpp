/*
 * Checks a WireGuard .conf text and rebuilds it in one normal form, together with an identifier
 * made from its keys. Parsing first sorts the lines into one Interface and a list of peers,
 * refusing unknown, repeated and empty fields, then checks each value, and last renders the
 * accepted entries. The checks follow the spellings the engine reads, because the rendered values
 * go on as they were written. Every refusal is a FormatError with a text for the user, so a
 * WireGuardConfig returned by parse has passed all checks.
 */
#include "app/wireguard/wireguard_config.h"

#include <arpa/inet.h>

#include <QStringList>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "app/errors/errors.h"
#include "app/model/base64.h"
#include "app/model/secrets.h"
#include "app/model/uri.h"

namespace quillon {
namespace {

using Entries = std::vector<std::pair<QString, QString>>;

// Being noreturn, it lets the code after a failed check use the value directly, as _key does with
// its decoded bytes.
[[noreturn]] void _invalid(const QString& message) { throw FormatError(message); }

// The engine trims exactly these; trimming more here would let through a value that the
// engine reads differently from what was checked.
bool isSpace(QChar c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\v' || c == u'\f'; }

// Line feeds are not trimmed, but parse has already split the text on them. The result is an own
// copy, not a view into the input.
QString trim(QStringView s) {
  qsizetype begin = 0;
  qsizetype end = s.size();
  while (begin < end && isSpace(s[begin])) ++begin;
  while (end > begin && isSpace(s[end - 1])) --end;
  return s.mid(begin, end - begin).toString();
}

// Digits only, no sign and no leading zero but a lone "0": the spellings the engine reads.
std::optional<long> decimal(QStringView text, long max) {
  // The length limit keeps the sum small before it is compared with max. With a max of 32, "24"
  // gives 24, while "33", "024" and "+24" give none.
  if (text.isEmpty() || text.size() > 10) return std::nullopt;
  if (text.size() > 1 && text[0] == u'0') return std::nullopt;
  long value = 0;
  for (QChar c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c.unicode() - u'0');
  }
  if (value > max) return std::nullopt;
  return value;
}

enum class Family { none, v4, v6 };

// The buffer has the 16 bytes an IPv6 address needs. inet_pton takes a C string and would stop at
// a null character, which parse has refused beforehand. Short IPv4 forms such as "10.1" are not
// accepted.
Family addressLiteral(const QString& text) {
  const std::string s = text.toStdString();
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return Family::v4;
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return Family::v6;
  return Family::none;
}

// The pointer leads into the vector, so it is valid only until an entry is added; parse keeps such
// pointers only after reading all lines.
const Entries::value_type* find(const Entries& entries, QStringView key) {
  for (const auto& entry : entries)
    if (entry.first == key) return &entry;
  return nullptr;
}

QByteArray _key(const QString& value) {
  const std::optional<QByteArray> bytes = decodeBase64Strict(value.toLatin1());
  // The Latin-1 and UTF-8 forms are equal only for pure ASCII. Without this comparison a character
  // that toLatin1 replaces or narrows would be judged by its substitute.
  if (!bytes || value.toLatin1() != value.toUtf8()) _invalid(QStringLiteral("Некорректный ключ WireGuard."));
  if (bytes->size() != 32) _invalid(QStringLiteral("Ключ WireGuard должен содержать 32 байта."));
  return *bytes;
}

void _cidr(const QString& value) {
  const QStringList parts = value.split(u'/');
  const Family family = parts.size() == 2 ? addressLiteral(parts[0]) : Family::none;
  if (family == Family::none || !decimal(parts[1], family == Family::v4 ? 32 : 128))
    _invalid(QStringLiteral("Некорректный адрес или маршрут WireGuard."));
}

void cidrList(const QString& value) {
  // An empty part, as after a trailing comma, reaches _cidr as empty text and is refused.
  for (const QString& part : value.split(u',')) _cidr(trim(part));
}

bool isRegNameCharacter(QChar c) {
  if (c.unicode() > 0x7f) return false;
  // Only ASCII gets this far, so this means Latin letters and the digits 0 to 9. Without the test
  // above it would let in letters of other scripts.
  if (c.isLetterOrNumber()) return true;
  return QStringView(u"-._~!$&'()*+,;=").contains(c);
}

void endpoint(const QString& value) {
  const QString message = QStringLiteral("Некорректный Endpoint WireGuard.");
  Uri uri;
  try {
    // The added scheme makes the URI parser read host:port as an authority, so that user info, a
    // path, a query or a fragment shows up as a separate part and can be refused.
    uri = Uri::parse(QStringLiteral("udp://") + value);
  } catch (const FormatError&) {
    _invalid(message);
  }
  if (!uri.hasAuthority || uri.hasUserInfo || uri.host.isEmpty() || uri.port < 1 || uri.port > 65535 ||
      !uri.path.isEmpty() || uri.query || uri.fragment)
    _invalid(message);
  // The engine reads the text as written, host:port, and hands the host to the resolver as it
  // stands: no percent escapes, an IPv6 literal that is an address, a port without padding.
  const qsizetype colon = value.lastIndexOf(u':');
  const QString host = value.left(colon);
  if (!decimal(QStringView(value).mid(colon + 1), 65535)) _invalid(message);
  if (host.startsWith(u'[')) {
    // Taking two characters off the size drops both brackets, and what is left must be IPv6; a
    // bracketed IPv4 address is refused.
    if (!host.endsWith(u']') || addressLiteral(host.mid(1, host.size() - 2)) != Family::v6) _invalid(message);
    return;
  }
  for (QChar c : host)
    if (!isRegNameCharacter(c)) _invalid(message);
}

// Writes the entries in the order they were read, one per line as in "MTU = 1420". Comments, blank
// lines and uneven spacing do not survive.
QString render(const QString& section, const Entries& entries) {
  QString out = u'[' + section + QStringLiteral("]\n");
  for (const auto& [key, value] : entries) out += key + QStringLiteral(" = ") + value + u'\n';
  return out;
}

// This list and peerKeys are the whole set of accepted fields, matched with case. A key added here
// also needs a check in parse, or its value would be passed on unchecked.
const QStringList& interfaceKeys() {
  static const QStringList keys{"PrivateKey", "Address", "DNS", "MTU", "ListenPort"};
  return keys;
}

const QStringList& peerKeys() {
  static const QStringList keys{"PublicKey", "AllowedIPs", "Endpoint", "PresharedKey", "PersistentKeepalive"};
  return keys;
}

}  // namespace

WireGuardConfig WireGuardConfig::parse(const QString& input) {
  const QString tooLarge = QStringLiteral("Слишком большая конфигурация WireGuard.");
  // The limit counts UTF-8 bytes, so a Cyrillic letter, even in a comment, takes two.
  if (input.toUtf8().size() > kWireGuardConfigMaxBytes || input.contains(QChar(u'\0'))) _invalid(tooLarge);
  // A byte-order mark is how some editors begin a UTF-8 file; it is not part of the text.
  const QStringView text = input.startsWith(QChar(0xfeff)) ? QStringView(input).mid(1) : QStringView(input);

  Entries iface;
  std::vector<Entries> peers;
  enum class Section { none, interface, peer } section = Section::none;
  for (QStringView raw : text.split(u'\n')) {
    // A hash begins a comment anywhere in a line: "MTU = 1420 # home" is read as "MTU = 1420".
    const qsizetype hash = raw.indexOf(u'#');
    const QString line = trim(hash < 0 ? raw : raw.left(hash));
    if (line.isEmpty()) continue;
    if (line == u"[Interface]") {
      // The section never goes back to none, so a second Interface is refused, and so is one that
      // follows a Peer.
      if (section != Section::none || !iface.empty()) _invalid(QStringLiteral("Разрешён один раздел Interface."));
      section = Section::interface;
      continue;
    }
    if (line == u"[Peer]") {
      peers.emplace_back();
      section = Section::peer;
      continue;
    }
    // Splits at the first equals sign, so the padding at the end of a base64 key stays in the
    // value. A line without the sign gives -1 and one without a key gives 0; both are refused.
    const qsizetype eq = line.indexOf(u'=');
    if (section == Section::none || eq <= 0) _invalid(QStringLiteral("Некорректный формат .conf WireGuard."));
    const QString key = trim(QStringView(line).left(eq));
    const QString value = trim(QStringView(line).mid(eq + 1));
    Entries& entries = section == Section::interface ? iface : peers.back();
    const QStringList& accepted = section == Section::interface ? interfaceKeys() : peerKeys();
    if (!accepted.contains(key))
      _invalid(QStringLiteral("Поле ") + key +
               QStringLiteral(" не поддерживается. Скрипты и расширения конфигурации не выполняются."));
    // Repeats are looked for within one section only, so every peer can have a PublicKey of its
    // own.
    if (find(entries, key) || value.isEmpty()) _invalid(QStringLiteral("Повторное или пустое поле ") + key + u'.');
    entries.emplace_back(key, value);
  }

  const auto* privateKey = find(iface, u"PrivateKey");
  const auto* address = find(iface, u"Address");
  if (!privateKey || !address || peers.empty() || peers.size() > 32)
    _invalid(QStringLiteral("Нужны Interface с ключом и адресом и хотя бы один Peer."));
  _key(privateKey->second);
  cidrList(address->second);
  // An absent field is skipped. The upper bound is checked by decimal and the lower one here, so
  // an MTU of 575 is read as a number and then refused.
  for (const auto& [key, min, max] : {std::tuple{u"MTU", 576L, 9000L}, std::tuple{u"ListenPort", 0L, 65535L}}) {
    const auto* entry = find(iface, key);
    if (!entry) continue;
    const std::optional<long> n = decimal(entry->second, max);
    if (!n || *n < min) _invalid(QStringLiteral("Некорректное поле ") + entry->first + u'.');
  }
  if (const auto* dns = find(iface, u"DNS")) {
    // The engine refuses an empty part of the list, so it is refused here too rather than
    // dropped: the text that is stored is the text the engine checks.
    for (const QString& part : dns->second.split(u','))
      if (addressLiteral(trim(part)) == Family::none)
        _invalid(QStringLiteral("DNS должен быть IP-адресом. Поисковые домены в этом выпуске не поддерживаются."));
  }

  std::set<QByteArray> publicKeys;
  QStringList peerIds;
  for (const Entries& peer : peers) {
    const auto* publicKey = find(peer, u"PublicKey");
    const auto* allowed = find(peer, u"AllowedIPs");
    const auto* end = find(peer, u"Endpoint");
    if (!publicKey || !allowed || !end) _invalid(QStringLiteral("Укажите PublicKey, AllowedIPs и Endpoint каждого Peer."));
    // Two peers with one key are one peer to the tunnel; the engine refuses them.
    if (!publicKeys.insert(_key(publicKey->second)).second)
      _invalid(QStringLiteral("Повторное или пустое поле PublicKey."));
    if (const auto* preshared = find(peer, u"PresharedKey")) _key(preshared->second);
    cidrList(allowed->second);
    endpoint(end->second);
    const auto* keepalive = find(peer, u"PersistentKeepalive");
    // A missing keepalive is checked as "0", which passes; nothing is added to the rendered text
    // for it.
    if (!decimal(keepalive ? keepalive->second : QStringLiteral("0"), 65535))
      _invalid(QStringLiteral("Некорректный PersistentKeepalive."));
    peerIds << publicKey->second;
  }

  // Rendered from the checked entries, not from the input, so nothing that was skipped while
  // reading gets into the stored text.
  QString configuration = render(QStringLiteral("Interface"), iface);
  for (const Entries& peer : peers) configuration += u'\n' + render(QStringLiteral("Peer"), peer);
  // Normalising adds spacing; a text at the limit may outgrow what the engine accepts.
  if (configuration.toUtf8().size() > kWireGuardConfigMaxBytes) _invalid(tooLarge);
  // The identifier depends on the private key and the public keys in peer order, so changing the
  // DNS or MTU keeps it, while reordering the peers changes it. The separator is not a base64
  // character, so neighbouring keys cannot run together.
  return WireGuardConfig(std::move(configuration), digest(privateKey->second + u'|' + peerIds.join(u'|')));
}

}  // namespace quillon
