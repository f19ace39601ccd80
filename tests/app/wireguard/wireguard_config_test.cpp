// One table, both sides: every input goes through the app's parser and the engine's check.
// What the app accepts, the engine must accept in its normalised form; where the app refuses,
// the table says whether the engine would have taken the text as written.

#include "app/wireguard/wireguard_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "app/model/secrets.h"
#include "model_cases.h"
#include "wireguard/wireguard_config.h"

namespace quillon {
namespace {

using testing::formatMessage;
using testing::q;

// Standard Base64 with padding: 32 bytes give 44 characters ending in "=". Another byte count
// gives text that still decodes but has the wrong key length, which separates kKeyLength from
// kBadKey.
std::string key(char fill, int bytes = 32) { return QByteArray(bytes, fill).toBase64().toStdString(); }

// Swaps the two characters in which the URL-safe alphabet differs. It changes something only if
// the key contains them, hence the fill byte 0xfb in the table: three such bytes encode as "+/v7".
std::string urlSafe(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// These strings are used by kMinimal below while it is being initialised, so they must stay above
// it in the file.
const std::string kPrivate = key('a');
const std::string kPeer = key('b');
const std::string kPeer2 = key('c');

// The extra lines land in the Interface section, after Address. They have to end in a newline, or
// the [Peer] header that follows would be glued to the last of them.
std::string iface(const std::string& extra = "") {
  return "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.7.0.2/32\n" + extra;
}
// Has no Endpoint of its own, so a peer built without one in extra is incomplete, which the "peer
// without endpoint" case relies on.
std::string peer(const std::string& extra = "", const std::string& publicKey = kPeer) {
  return "[Peer]\nPublicKey = " + publicKey + "\nAllowedIPs = 0.0.0.0/0, ::/0\n" + extra;
}
std::string withEndpoint(const std::string& endpoint) { return iface() + peer("Endpoint = " + endpoint + "\n"); }
const std::string kMinimal = withEndpoint("wg.example.net:51820");

// Public keys are filled with the bytes 1 to n, so no two peers share one. A repeated key would be
// refused for that reason and hide the limit of 32 peers that the 32 and 33 cases check.
std::string peers(int n) {
  std::string out = iface();
  for (int i = 0; i < n; ++i)
    out += "[Peer]\nPublicKey = " + QByteArray(32, char(i + 1)).toBase64().toStdString() +
           "\nAllowedIPs = 10.9.0." + std::to_string(i) + "/32\nEndpoint = 192.0.2.1:51820\n";
  return out;
}

// A text of exactly `bytes` UTF-8 bytes: kMinimal padded with a comment.
std::string sized(std::size_t bytes) {
  std::string out = kMinimal + "#";
  // The count is unsigned, so bytes must be at least the length of kMinimal plus the "#"; a
  // smaller value would wrap to a huge one.
  out.append(bytes - out.size(), 'x');
  return out;
}

// Compact lines at the limit: the spaces that normalising adds carry it past 65,536 bytes.
std::string growsWhenNormalised() {
  // The keys are written without spaces around "=", and the last line has no newline, so that
  // normalising has something to add.
  std::string head = "[Interface]\nPrivateKey=" + kPrivate + "\nAddress=10.7.0.2/32\n[Peer]\nPublicKey=" + kPeer +
                     "\nEndpoint=192.0.2.1:51820\nAllowedIPs=10.0.0.0/8";
  while (head.size() + 11 < 65536) head += ",10.0.0.0/8";
  // The text starts at 196 bytes and takes 5,939 repeats of the 11-byte route, which gives 65,525;
  // 11 spaces fill it to 65,536. Normalising drops those spaces but adds two around "=" for each
  // of the five keys, a blank line before [Peer] and a final newline: 65,525 + 12 = 65,537, one
  // byte over. Changing a key, address or endpoint above shifts this sum.
  head.append(65536 - head.size(), ' ');
  return head;
}

// Also the answer to a text with a NUL character, whatever its size.
constexpr char kTooLarge[] = "Слишком большая конфигурация WireGuard.";
constexpr char kOneInterface[] = "Разрешён один раздел Interface.";
constexpr char kFormat[] = "Некорректный формат .conf WireGuard.";
constexpr char kRequired[] = "Нужны Interface с ключом и адресом и хотя бы один Peer.";
constexpr char kBadKey[] = "Некорректный ключ WireGuard.";
constexpr char kKeyLength[] = "Ключ WireGuard должен содержать 32 байта.";
constexpr char kCidr[] = "Некорректный адрес или маршрут WireGuard.";
constexpr char kDns[] = "DNS должен быть IP-адресом. Поисковые домены в этом выпуске не поддерживаются.";
constexpr char kPeerKeys[] = "Укажите PublicKey, AllowedIPs и Endpoint каждого Peer.";
constexpr char kEndpoint[] = "Некорректный Endpoint WireGuard.";
constexpr char kKeepalive[] = "Некорректный PersistentKeepalive.";

// The key is repeated in the message as it was typed: "mtu" is reported as mtu, because key names
// are case-sensitive.
std::string unsupported(const std::string& key) {
  return "Поле " + key + " не поддерживается. Скрипты и расширения конфигурации не выполняются.";
}

// The text is a std::string and not a C string because one case contains a NUL. The two verdicts
// are separate: message is what the app says, engineTakesText what the engine says of the same
// bytes.
struct Case {
  const char* name;
  std::string text;
  std::string message;  // empty: accepted
  bool engineTakesText;  // the engine's verdict on the text as written
};

// Lets GoogleTest print a failing parameter by its name instead of dumping the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

// Limits come in pairs, one case on each side: MTU 575 and 576, 9000 and 9001, 32 and 33 peers.
// The two verdicts differ in a few rows. A byte-order mark is accepted by the app and refused by
// the engine as written. User information, a query, a percent escape or a non-ASCII host in the
// endpoint is refused by the app although the engine takes it, as is the text that outgrows the
// limit once normalised.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"minimal", kMinimal, "", true},
      {"every key", iface("DNS = 1.1.1.1, 2606:4700:4700::1111\nMTU = 1380\nListenPort = 0\n") +
                        peer("Endpoint = [2001:db8::1]:51820\nPresharedKey = " + key('p') + "\nPersistentKeepalive = 25\n"),
       "", true},
      {"comment after a value", withEndpoint("wg.example.net:51820 # office"), "", true},
      {"byte-order mark", "\xEF\xBB\xBF" + kMinimal, "", false},
      {"exactly the size limit", sized(65536), "", true},
      {"one byte over the limit", sized(65537), kTooLarge, false},
      {"NUL character", kMinimal + std::string(1, '\0'), kTooLarge, false},
      {"larger than the limit once normalised", growsWhenNormalised(), kTooLarge, true},
      {"peer before interface", peer("Endpoint = 192.0.2.1:1\n") + iface(), kOneInterface, false},
      {"second interface", kMinimal + "[Interface]\n", kOneInterface, false},
      {"key before any section", "PrivateKey = " + kPrivate + "\n" + kMinimal, kFormat, false},
      {"lower-case header", "[interface]\n" + kMinimal, kFormat, false},
      {"line without =", iface("Address\n") + peer("Endpoint = 192.0.2.1:1\n"), kFormat, false},
      {"line beginning with =", iface("= 1\n") + peer("Endpoint = 192.0.2.1:1\n"), kFormat, false},
      {"PostUp", iface("PostUp = iptables -F\n") + peer("Endpoint = 192.0.2.1:1\n"), unsupported("PostUp"), false},
      {"Table", iface("Table = off\n") + peer("Endpoint = 192.0.2.1:1\n"), unsupported("Table"), false},
      {"SaveConfig", iface("SaveConfig = true\n") + peer("Endpoint = 192.0.2.1:1\n"), unsupported("SaveConfig"), false},
      {"peer key in the interface", iface("Endpoint = 192.0.2.1:1\n") + peer("Endpoint = 192.0.2.1:1\n"),
       unsupported("Endpoint"), false},
      {"key in another case", iface("mtu = 1400\n") + peer("Endpoint = 192.0.2.1:1\n"), unsupported("mtu"), false},
      {"repeated key", iface("MTU = 1400\nMTU = 1400\n") + peer("Endpoint = 192.0.2.1:1\n"),
       "Повторное или пустое поле MTU.", false},
      {"empty value", iface("DNS =\n") + peer("Endpoint = 192.0.2.1:1\n"), "Повторное или пустое поле DNS.", false},
      {"no private key", "[Interface]\nAddress = 10.7.0.2/32\n" + peer("Endpoint = 192.0.2.1:1\n"), kRequired, false},
      {"no address", "[Interface]\nPrivateKey = " + kPrivate + "\n" + peer("Endpoint = 192.0.2.1:1\n"), kRequired,
       false},
      {"no peer", iface(), kRequired, false},
      {"32 peers", peers(32), "", true},
      {"33 peers", peers(33), kRequired, false},
      {"private key not base64", "[Interface]\nPrivateKey = not*base64\nAddress = 10.7.0.2/32\n" +
                                     peer("Endpoint = 192.0.2.1:1\n"), kBadKey, false},
      {"public key of 31 bytes", iface() + peer("Endpoint = 192.0.2.1:1\n", key('b', 31)), kKeyLength, false},
      {"public key without padding", iface() + peer("Endpoint = 192.0.2.1:1\n", kPeer.substr(0, 43)), kBadKey, false},
      {"public key with + and /", iface() + peer("Endpoint = 192.0.2.1:1\n", key('\xfb')), "", true},
      {"public key in the URL-safe alphabet", iface() + peer("Endpoint = 192.0.2.1:1\n", urlSafe(key('\xfb'))), kBadKey,
       false},
      {"preshared key of 33 bytes", iface() + peer("Endpoint = 192.0.2.1:1\nPresharedKey = " + key('p', 33) + "\n"),
       kKeyLength, false},
      {"address without prefix", "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.7.0.2\n" +
                                     peer("Endpoint = 192.0.2.1:1\n"), kCidr, false},
      {"IPv4 prefix 33", "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.7.0.2/33\n" +
                             peer("Endpoint = 192.0.2.1:1\n"), kCidr, false},
      {"IPv6 prefix 128 and host bits", "[Interface]\nPrivateKey = " + kPrivate +
                                            "\nAddress = 10.7.0.5/24, fd00::2/128\n" + peer("Endpoint = 192.0.2.1:1\n"),
       "", true},
      {"IPv6 prefix 129", "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = fd00::2/129\n" +
                              peer("Endpoint = 192.0.2.1:1\n"), kCidr, false},
      {"prefix with a leading zero", "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.7.0.2/032\n" +
                                         peer("Endpoint = 192.0.2.1:1\n"), kCidr, false},
      {"allowed IPs with a trailing comma",
       iface() + "[Peer]\nPublicKey = " + kPeer + "\nAllowedIPs = 0.0.0.0/0, ::/0,\nEndpoint = 192.0.2.1:1\n", kCidr,
       false},
      {"MTU 575", iface("MTU = 575\n") + peer("Endpoint = 192.0.2.1:1\n"), "Некорректное поле MTU.", false},
      {"MTU 576", iface("MTU = 576\n") + peer("Endpoint = 192.0.2.1:1\n"), "", true},
      {"MTU 9000", iface("MTU = 9000\n") + peer("Endpoint = 192.0.2.1:1\n"), "", true},
      {"MTU 9001", iface("MTU = 9001\n") + peer("Endpoint = 192.0.2.1:1\n"), "Некорректное поле MTU.", false},
      {"MTU with a sign", iface("MTU = +1400\n") + peer("Endpoint = 192.0.2.1:1\n"), "Некорректное поле MTU.", false},
      {"MTU with a leading zero", iface("MTU = 01400\n") + peer("Endpoint = 192.0.2.1:1\n"), "Некорректное поле MTU.",
       false},
      {"ListenPort 65536", iface("ListenPort = 65536\n") + peer("Endpoint = 192.0.2.1:1\n"),
       "Некорректное поле ListenPort.", false},
      {"DNS of two families", iface("DNS = 10.7.0.1, fd00::1\n") + peer("Endpoint = 192.0.2.1:1\n"), "", true},
      {"DNS with an empty part", iface("DNS = 1.1.1.1,,8.8.8.8\n") + peer("Endpoint = 192.0.2.1:1\n"), kDns, false},
      {"DNS with a trailing comma", iface("DNS = 1.1.1.1,\n") + peer("Endpoint = 192.0.2.1:1\n"), kDns, false},
      {"DNS with a search domain", iface("DNS = 1.1.1.1, corp.example\n") + peer("Endpoint = 192.0.2.1:1\n"), kDns,
       false},
      {"peer without endpoint", iface() + peer(), kPeerKeys, false},
      {"peer without allowed IPs", iface() + "[Peer]\nPublicKey = " + kPeer + "\nEndpoint = 192.0.2.1:1\n", kPeerKeys,
       false},
      {"two peers with one key",
       iface() + peer("Endpoint = 192.0.2.1:1\n") + "[Peer]\nPublicKey = " + kPeer +
           "\nAllowedIPs = 10.1.0.0/16\nEndpoint = 192.0.2.2:1\n",
       "Повторное или пустое поле PublicKey.", false},
      {"endpoint IPv4", withEndpoint("192.0.2.1:51820"), "", true},
      {"endpoint IPv6 in brackets", withEndpoint("[2001:db8::1]:51820"), "", true},
      {"endpoint without port", withEndpoint("wg.example.net"), kEndpoint, false},
      {"endpoint with an empty port", withEndpoint("wg.example.net:"), kEndpoint, false},
      {"endpoint port 0", withEndpoint("wg.example.net:0"), kEndpoint, false},
      {"endpoint port 65536", withEndpoint("wg.example.net:65536"), kEndpoint, false},
      {"endpoint port with a leading zero", withEndpoint("wg.example.net:051820"), kEndpoint, false},
      {"endpoint without host", withEndpoint(":51820"), kEndpoint, false},
      {"endpoint with a path", withEndpoint("wg.example.net:51820/x"), kEndpoint, false},
      {"endpoint with user information", withEndpoint("user@wg.example.net:51820"), kEndpoint, true},
      {"endpoint with a query", withEndpoint("wg.example.net?x:51820"), kEndpoint, true},
      {"endpoint with a space", withEndpoint("wg example.net:51820"), kEndpoint, false},
      {"endpoint with a backslash", withEndpoint("wg\\example.net:51820"), kEndpoint, false},
      {"endpoint with a percent escape", withEndpoint("wg%2Fexample.net:51820"), kEndpoint, true},
      {"endpoint with a non-ASCII host", withEndpoint("вг.пример:51820"), kEndpoint, true},
      {"endpoint IPv6 without brackets", withEndpoint("2001:db8::1:51820"), kEndpoint, false},
      {"endpoint IPv6 with a zone", withEndpoint("[fe80::1%25eth0]:51820"), kEndpoint, false},
      {"endpoint bracketed IPv4", withEndpoint("[192.0.2.1]:51820"), kEndpoint, false},
      {"keepalive 65535", iface() + peer("Endpoint = 192.0.2.1:1\nPersistentKeepalive = 65535\n"), "", true},
      {"keepalive 65536", iface() + peer("Endpoint = 192.0.2.1:1\nPersistentKeepalive = 65536\n"), kKeepalive, false},
      {"keepalive negative", iface() + peer("Endpoint = 192.0.2.1:1\nPersistentKeepalive = -1\n"), kKeepalive, false},
      {"old Mac line endings", "[Interface]\rPrivateKey = " + kPrivate + "\r", kFormat, false},
  };
  return table;
}

class WireGuardConfigCase : public ::testing::TestWithParam<Case> {};

// Runs one row through both parsers. For the byte-order mark row, the engine refuses the raw text,
// the app accepts it, and the engine must then accept what the app renders.
TEST_P(WireGuardConfigCase, AppAndEngineAgree) {
  const Case& c = GetParam();
  // The length is passed explicitly; otherwise the conversion would stop at the NUL in the row
  // that has one, and the app would see a valid text.
  const QString text = QString::fromUtf8(c.text.data(), qsizetype(c.text.size()));
  const bool engineTakesText = wireguard::parseWireGuard(c.text).ok();
  EXPECT_EQ(engineTakesText, c.engineTakesText) << "the engine's verdict on the text as written";
  if (c.message.empty()) {
    const WireGuardConfig config = WireGuardConfig::parse(text);
    // The engine gets the rendered form here and not c.text. That form is printed on failure,
    // since it may differ from the row.
    EXPECT_TRUE(wireguard::parseWireGuard(config.configuration().toStdString()).ok()) << config.configuration().toStdString();
  } else {
    // Comparing the whole message, and not just that parsing fails, shows that the text was
    // refused for the reason the row is about.
    EXPECT_EQ(formatMessage([&] { WireGuardConfig::parse(text); }).toStdString(), c.message);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique. "MTU 575" becomes MTU_575, so two rows whose names differ just in punctuation would
// clash.
INSTANTIATE_TEST_SUITE_P(Table, WireGuardConfigCase, ::testing::ValuesIn(cases()),
                         [](const auto& p) {
                           std::string name;
                           // The cast matters: std::isalnum has undefined behaviour for a negative
                           // char.
                           for (char ch : std::string(p.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// The input mixes "=" with and without spaces, and puts Address before PrivateKey and Endpoint
// before PublicKey. The output has one space on each side of "=", keeps the key order and the
// list's comma as written, separates the sections with a blank line and ends in a newline.
TEST(WireGuardConfig, RendersOneLinePerKeyInTheOrderRead) {
  const WireGuardConfig config = WireGuardConfig::parse(q(
      ("[Interface]\nAddress=10.7.0.2/32,fd00::2/128\nPrivateKey = " + kPrivate + "\n\n[Peer]\nEndpoint=h:1\nPublicKey=" +
       kPeer + "\nAllowedIPs=0.0.0.0/0")
          .c_str()));
  EXPECT_EQ(config.configuration().toStdString(),
            "[Interface]\nAddress = 10.7.0.2/32,fd00::2/128\nPrivateKey = " + kPrivate +
                "\n\n[Peer]\nEndpoint = h:1\nPublicKey = " + kPeer + "\nAllowedIPs = 0.0.0.0/0\n");
}

TEST(WireGuardConfig, SameConfigurationWrittenDifferentlyGivesTheSameResult) {
  const WireGuardConfig plain = WireGuardConfig::parse(q(kMinimal.c_str()));
  // The variants differ in comments, line endings, indentation, tabs, spaces around "=" and a
  // byte-order mark. They keep the key order of kMinimal on purpose, because the rendered text
  // follows the order read and would otherwise differ.
  const std::vector<std::string> variants = {
      "# exported\r\n[Interface]\r\nPrivateKey=" + kPrivate + "\r\n  Address =\t10.7.0.2/32  \r\n\r\n[Peer] # office\r\n"
      "PublicKey = " + kPeer + "\r\nAllowedIPs = 0.0.0.0/0, ::/0\r\nEndpoint = wg.example.net:51820\r\n",
      "\xEF\xBB\xBF" + kMinimal,
  };
  for (const std::string& variant : variants) {
    const WireGuardConfig other = WireGuardConfig::parse(q(variant.c_str()));
    EXPECT_EQ(other.configuration(), plain.configuration()) << variant;
    EXPECT_EQ(other.id(), plain.id()) << variant;
  }
}

// The id is made from the private key and the peers' public keys in file order. Two texts with
// equal keys are therefore one profile, even if the address, endpoint or MTU differs.
TEST(WireGuardConfig, IdentifierFollowsTheKeysOnly) {
  const QString base = WireGuardConfig::parse(q(kMinimal.c_str())).id();
  EXPECT_EQ(base.size(), 43);
  // Other keys, order of keys: the same profile.
  EXPECT_EQ(WireGuardConfig::parse(q((iface("MTU = 1400\n") + peer("Endpoint = 192.0.2.9:7\n")).c_str())).id(), base);
  // Another private key, another peer set or order: another profile.
  std::string otherPrivate = kMinimal;
  // Both keys are 44 characters long, so the text stays well formed and the private key is the
  // only change.
  otherPrivate.replace(otherPrivate.find(kPrivate), kPrivate.size(), key('z'));
  EXPECT_NE(WireGuardConfig::parse(q(otherPrivate.c_str())).id(), base);
  // Both texts hold the same two peers with the same endpoints, in opposite order, so a differing
  // id can come only from the order.
  const std::string two = iface() + peer("Endpoint = h:1\n") + peer("Endpoint = h:2\n", kPeer2);
  const std::string swapped = iface() + peer("Endpoint = h:2\n", kPeer2) + peer("Endpoint = h:1\n");
  const QString twoId = WireGuardConfig::parse(q(two.c_str())).id();
  EXPECT_NE(twoId, base);
  EXPECT_NE(WireGuardConfig::parse(q(swapped.c_str())).id(), twoId);
  // Pins the exact input of the digest: the Base64 keys joined with "|", private key first.
  // Another separator or order would give existing profiles new ids.
  EXPECT_EQ(twoId, digest(q((kPrivate + "|" + kPeer + "|" + kPeer2).c_str())));
}

}  // namespace
}  // namespace quillon
