#pragma once
// The configuration vocabulary of the core, as read from JSON: the document (log, dns,
// inbounds, outbounds, routing) and single outbound objects. Reading checks shapes and values;
// building a handler checks what only the outbound can (see build_handler.h).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quillon::core {

using UserId = std::array<unsigned char, 16>;

enum class StreamNetwork { raw, ws, httpupgrade, grpc, xhttp };
enum class StreamSecurity { none, tls, reality };

struct TlsConfig {
  std::string serverName;            // empty: the server address
  std::vector<std::string> alpn;     // empty: the transport's default
  std::string fingerprint;           // lower case; empty: chrome; "unsafe"/"hellogolang": OpenSSL's client
};

struct RealityConfig {
  std::string serverName;
  std::string fingerprint;
  std::array<unsigned char, 32> publicKey{};
  std::vector<unsigned char> shortId;
  std::string spiderX;
};

struct WsConfig {
  std::string path = "/";
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint32_t earlyData = 0;       // from "?ed=N" in the path
  std::uint32_t heartbeatSeconds = 0;
};

struct HttpUpgradeConfig {
  std::string path = "/";
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint32_t earlyData = 0;
};

struct GrpcConfig {
  std::string serviceName;
  bool multiMode = false;
};

// A closed range of integers, written in JSON as a number or "from-to".
struct IntRange {
  std::int64_t from = 0;
  std::int64_t to = 0;
  friend bool operator==(const IntRange&, const IntRange&) = default;
};

// Reuse of HTTP/2 connections across the sessions of one xhttp server; 0 is unlimited.
struct XmuxConfig {
  IntRange maxConcurrency;
  IntRange maxConnections{3, 3};
  IntRange cMaxReuseTimes;
  IntRange hMaxRequestTimes{600, 900};
  IntRange hMaxReusableSecs{1800, 3000};
  std::int64_t hKeepAlivePeriod = 0;  // seconds; 0 is the default period, negative none
};

struct StreamConfig;

// A download path of its own for xhttp (downloadSettings): another server, security and
// xhttpSettings for the GET, under the same session id.
struct XhttpDownload {
  std::string address;
  std::uint16_t port = 0;
  std::shared_ptr<const StreamConfig> stream;
};

struct XhttpConfig {
  std::string path = "/";            // with its "?query", if any
  std::string host;
  std::string mode = "auto";
  std::vector<std::pair<std::string, std::string>> headers;
  IntRange xPaddingBytes{100, 1000};
  IntRange scMaxEachPostBytes{1000000, 1000000};
  IntRange scMinPostsIntervalMs{30, 30};
  std::string uplinkHttpMethod = "POST";
  bool noGrpcHeader = false;
  XmuxConfig xmux;
  std::optional<XhttpDownload> download;
};

struct StreamConfig {
  StreamNetwork network = StreamNetwork::raw;
  StreamSecurity security = StreamSecurity::none;
  std::string networkName = "tcp";   // as written, for messages
  TlsConfig tls;
  RealityConfig reality;
  WsConfig ws;
  HttpUpgradeConfig httpUpgrade;
  GrpcConfig grpc;
  XhttpConfig xhttp;
};

struct VlessConfig {
  std::string address;
  std::uint16_t port = 0;
  UserId id{};
  std::string flow;        // "", "xtls-rprx-vision" or "xtls-rprx-vision-udp443"
  std::string encryption;  // "none" or a "mlkem768x25519plus." text
  std::array<std::uint32_t, 4> testseed{900, 500, 900, 256};  // Vision's padding parameters
};

// An element of "outbounds". Decoding keeps "protocol" and the raw settings as written so that
// the caller can check and retag before the build step validates them.
struct OutboundConfig {
  std::string tag;
  std::string protocol;
  std::string settingsJson = "{}";        // the "settings" object, compact
  std::string streamSettingsJson = "{}";  // the "streamSettings" object, compact
};

struct Prefix {
  boost::asio::ip::address address;
  unsigned length = 0;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

struct TunConfig {
  std::string name;
  std::string description;
  unsigned mtu = 1500;
  std::optional<Prefix> gateway4;
  std::optional<Prefix> gateway6;
  std::vector<boost::asio::ip::address> dns;
  std::vector<Prefix> routes;
  std::string outboundsInterface;   // "auto", an interface name, or empty (no binding)
  bool blockDnsLeak = false;        // "dns" in "autoSystemWfpBlockLeak"
  bool blockMisconfiguredTun = false;  // "misconfigtun"
};

struct InboundConfig {
  std::string tag;
  std::string protocol;  // only "tun"
  TunConfig tun;
};

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

struct RoutingRule {
  std::vector<std::string> inboundTags;  // empty: any
  std::vector<PortRange> ports;          // empty: any
  bool tcp = true, udp = true;           // "network"; both when absent
  std::string outboundTag;
};

struct Config {
  std::string logLevel = "none";
  std::vector<std::string> dnsServers;  // DNS-over-HTTPS URLs
  std::vector<InboundConfig> inbounds;
  std::vector<OutboundConfig> outbounds;
  std::vector<RoutingRule> rules;
};

}  // namespace quillon::core
