// Stream settings: transport ("network"), security and their settings objects.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/base64url.h"
#include "core/config/outbound_config.h"
#include "core/config/try.h"
#include "core/security/tls13/client_hello.h"
#include "core/security/reality/short_id.h"
#include "core/security/reality/spider_params.h"

namespace quillon::core {

using json::Json;

namespace {

// Accepts true, the text "true" and the integer 1, so that an option that must be refused is
// noticed in each of these spellings. Other values, such as "yes" or 1.5, count as not set.
bool isTrueish(const Json& v) {
  return (v.is_boolean() && v.get<bool>()) || (v.is_string() && v.get_ref<const std::string&>() == "true") ||
         (v.is_number_integer() && v.get<std::int64_t>() == 1);
}

std::string lower(std::string s) {
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // of 0x80 and above are where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The ClientHellos our TLS 1.3 client can build, and "unsafe" (no browser's layout; REALITY
// refuses it before it asks).
Status checkFingerprint(const std::string& fp, std::string_view path) {
  if (lower(fp) == "unsafe" || tls13::knownFingerprint(fp)) return okStatus();
  return Error("unknown " + std::string(path) + " \"" + fp + "\"");
}

// "/path?ed=2560" → path "/path" and early data 2560, as the reference reads it.
Status readPath(const Json* value, std::string_view what, std::string& path, std::uint32_t& earlyData) {
  // An absent path becomes "/", and a path without its leading slash gets one before the checks,
  // so "ws" is read as "/ws".
  QUILLON_TRY(path, json::text(value, std::string(what) + " path", "/"));
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  // A space or line break would end the path early in the HTTP request line. The cast keeps bytes
  // of 0x80 and above from looking negative and being refused where char is signed.
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Error(std::string(what) + " path has invalid characters");
  auto q = path.find('?');
  if (q == std::string::npos) return okStatus();
  std::string query = path.substr(q + 1);
  std::string kept;
  std::size_t start = 0;
  // Each round takes one part up to the next '&'. "/ws?ed=2560&x=1" gives early data 2560 and
  // keeps "x=1", so the path ends as "/ws?x=1". With several "ed" parts the last one counts, and
  // empty parts vanish.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (part.starts_with("ed=")) {
      unsigned v = 0;
      auto num = std::string_view(part).substr(3);
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
      if (ec != std::errc() || end != num.data() + num.size()) return Error(std::string(what) + " path has a bad ed value");
      earlyData = v;
    } else if (!part.empty()) {
      if (!kept.empty()) kept += '&';
      kept += part;
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  path = path.substr(0, q);
  if (!kept.empty()) path += "?" + kept;
  return okStatus();
}

// The pairs keep the order of the JSON text, since Json is an ordered type. A line break in a name
// or value would start another header line, and a colon in a name would end the name early, so
// both are refused; a colon in a value is fine.
Result<std::vector<std::pair<std::string, std::string>>> readHeaders(const Json* value, std::string_view what) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!value) return out;
  if (!value->is_object()) return Error(std::string(what) + " headers must be an object");
  for (const auto& [k, v] : value->items()) {
    if (!v.is_string()) return Error(std::string(what) + " header values must be texts");
    const auto& s = v.get_ref<const std::string&>();
    auto bad = [](const std::string& t) { return t.find_first_of("\r\n") != std::string::npos; };
    if (k.empty() || bad(k) || bad(s) || k.find(':') != std::string::npos)
      return Error(std::string(what) + " has a malformed header");
    out.emplace_back(k, s);
  }
  return out;
}

Status readTls(const Json* value, TlsConfig& tls) {
  QUILLON_CHECK(json::objectOrAbsent(value, "tlsSettings"));
  if (!value) return okStatus();
  if (const Json* insecure = json::member(*value, "allowInsecure"); insecure && isTrueish(*insecure))
    return Error("tlsSettings allowInsecure is not supported: certificates are always verified");
  QUILLON_TRY(tls.serverName, json::text(json::member(*value, "serverName"), "tlsSettings serverName"));
  QUILLON_TRY(tls.alpn, json::textList(json::member(*value, "alpn"), "tlsSettings alpn"));
  // ALPN carries the length of each name in one byte and allows no empty name.
  for (const auto& a : tls.alpn)
    if (a.empty() || a.size() > 255) return Error("tlsSettings alpn has an empty or overlong protocol");
  QUILLON_TRY(std::string fingerprint, json::text(json::member(*value, "fingerprint"), "tlsSettings fingerprint"));
  // Only the stored name is lowered; the check below gets the text as written, so its error quotes
  // that.
  tls.fingerprint = lower(fingerprint);
  // "hellogolang", like "unsafe", asks for a hello of no browser: OpenSSL's client.
  if (tls.fingerprint == "hellogolang") return okStatus();
  return checkFingerprint(fingerprint, "tlsSettings fingerprint");
}

// REALITY keys are read leniently: either alphabet, padded or not.
constexpr Base64Leniency kRealityKeyLeniency{.standardAlphabet = true, .paddingEnds = true, .danglingCharacter = true};

// Reached only when the security is REALITY, so here the object is required, unlike the other
// settings.
Status readReality(const Json* value, RealityConfig& r) {
  if (!value || !value->is_object()) return Error("realitySettings must be an object");
  // A server's settings in a client's place: refused as the reference refuses them, rather
  // than read as something they are not.
  if (const Json* names = json::member(*value, "serverNames"); names && !names->empty())
    return Error("non-empty \"serverNames\", please use \"serverName\" instead");
  if (const Json* ids = json::member(*value, "shortIds"); ids && !ids->empty())
    return Error("non-empty \"shortIds\", please use \"shortId\" instead");
  for (const char* server : {"target", "dest", "privateKey"})
    if (json::member(*value, server))
      return Error(std::string("realitySettings ") + server + " belongs to a server; a client has serverName and password");
  if (const Json* v = json::member(*value, "mldsa65Verify"); v && !(v->is_string() && v->get_ref<const std::string&>().empty()))
    return Error("realitySettings mldsa65Verify is not supported");
  // Empty: the server's address is the name, as for TLS.
  QUILLON_TRY(r.serverName, json::text(json::member(*value, "serverName"), "realitySettings serverName"));
  QUILLON_TRY(std::string fingerprint, json::text(json::member(*value, "fingerprint"), "realitySettings fingerprint"));
  r.fingerprint = lower(fingerprint);
  // checkFingerprint lets "unsafe" through, so this test is what keeps it out here.
  if (r.fingerprint == "unsafe" || r.fingerprint == "hellogolang")
    return Error("invalid \"fingerprint\": " + r.fingerprint);
  QUILLON_CHECK(checkFingerprint(r.fingerprint, "realitySettings fingerprint"));
  // "password" is the newer name of "publicKey" and wins when both are given.
  QUILLON_TRY(std::string password, json::text(json::member(*value, "password"), "realitySettings password"));
  QUILLON_TRY(std::string publicKey, json::text(json::member(*value, "publicKey"), "realitySettings publicKey"));
  // An empty password counts as not given, and publicKey is then used. The reference binds to one
  // of the two local texts without a copy.
  const std::string& key = password.empty() ? publicKey : password;
  if (key.empty()) return Error("realitySettings publicKey is missing");
  auto decoded = decodeBase64Url(key, kRealityKeyLeniency);
  // The size test also guards the copy, which writes to a fixed array of 32 bytes. That many bytes
  // take 43 Base64 characters, or 44 with padding.
  if (!decoded || decoded->size() != 32) return Error("realitySettings publicKey must be 32 bytes in URL-safe Base64");
  std::copy(decoded->begin(), decoded->end(), r.publicKey.begin());
  QUILLON_TRY(std::string sid, json::text(json::member(*value, "shortId"), "realitySettings shortId"));
  QUILLON_TRY(auto shortId, reality::parseShortId(sid));
  r.shortId.assign(shortId.begin(), shortId.end());
  QUILLON_TRY(r.spiderX, json::text(json::member(*value, "spiderX"), "realitySettings spiderX", "/"));
  QUILLON_CHECK(reality::parseSpiderX(r.spiderX));
  return okStatus();
}

Status readWs(const Json* value, WsConfig& ws) {
  QUILLON_CHECK(json::objectOrAbsent(value, "wsSettings"));
  // An empty object stands in for absent settings, so the path default below is still applied. It
  // is declared here because v may refer to it until the function ends.
  Json empty = Json::object();
  const Json& v = value ? *value : empty;
  QUILLON_CHECK(readPath(json::member(v, "path"), "wsSettings", ws.path, ws.earlyData));
  QUILLON_TRY(ws.host, json::text(json::member(v, "host"), "wsSettings host"));
  QUILLON_TRY(auto headers, readHeaders(json::member(v, "headers"), "wsSettings"));
  for (auto& [k, val] : headers) {
    // A "Host" among the headers is the old way of giving the host.
    if (lower(k) == "host") {
      // The "host" member wins, then the first Host header with a value; later ones are dropped.
      // None of them is left in ws.headers.
      if (ws.host.empty()) ws.host = val;
    } else {
      ws.headers.emplace_back(k, val);
    }
  }
  // At most a day, 86400 seconds, so the cast to 32 bits loses nothing; 0 is the default.
  QUILLON_TRY(auto hb, json::integer(json::member(v, "heartbeatPeriod"), "wsSettings heartbeatPeriod", 0, 86400, 0));
  ws.heartbeatSeconds = static_cast<std::uint32_t>(hb);
  if (ws.host.find_first_of("\r\n") != std::string::npos) return Error("wsSettings host is malformed");
  return okStatus();
}

Status readHttpUpgrade(const Json* value, HttpUpgradeConfig& hu) {
  QUILLON_CHECK(json::objectOrAbsent(value, "httpupgradeSettings"));
  Json empty = Json::object();
  const Json& v = value ? *value : empty;
  QUILLON_CHECK(readPath(json::member(v, "path"), "httpupgradeSettings", hu.path, hu.earlyData));
  QUILLON_TRY(hu.host, json::text(json::member(v, "host"), "httpupgradeSettings host"));
  QUILLON_TRY(hu.headers, readHeaders(json::member(v, "headers"), "httpupgradeSettings"));
  // Unlike for ws, a Host header is an error here and is not moved into the host.
  for (const auto& [k, val] : hu.headers)
    if (lower(k) == "host") return Error("httpupgradeSettings headers must not hold host; use host");
  if (hu.host.find_first_of("\r\n") != std::string::npos) return Error("httpupgradeSettings host is malformed");
  return okStatus();
}

Status readGrpc(const Json* value, GrpcConfig& g) {
  QUILLON_CHECK(json::objectOrAbsent(value, "grpcSettings"));
  if (!value) return okStatus();
  QUILLON_TRY(g.serviceName, json::text(json::member(*value, "serviceName"), "grpcSettings serviceName"));
  QUILLON_TRY(g.multiMode, json::boolean(json::member(*value, "multiMode"), "grpcSettings multiMode", false));
  return okStatus();
}

// A number, or a text "N" or "from-to" (either order), as the reference reads its ranges.
Result<IntRange> readRange(const Json* value, const std::string& path, IntRange fallback, std::int64_t min) {
  if (!value) return fallback;
  IntRange r;
  if (value->is_number_integer()) {
    r.from = r.to = value->get<std::int64_t>();
  } else if (value->is_string()) {
    const auto& t = value->get_ref<const std::string&>();
    // The whole text must be one number: an empty text, a space or trailing letters fail.
    auto number = [](std::string_view s, std::int64_t& out) {
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      return !s.empty() && ec == std::errc() && end == s.data() + s.size();
    };
    // The search starts at 1 so that a leading minus is read as a sign. "-5" is then one number,
    // "100-200" splits at 3, and "-5--1" splits at 2 into -5 and -1.
    auto dash = t.find('-', 1);
    std::string_view all(t);
    bool ok = dash == std::string::npos ? number(all, r.from) && number(all, r.to)
                                        : number(all.substr(0, dash), r.from) && number(all.substr(dash + 1), r.to);
    if (!ok) return Error(path + " must be a number or a range \"from-to\"");
  } else {
    return Error(path + " must be a number or a range \"from-to\"");
  }
  // Done before the limits are tested, so checking the lower end against min and the upper against
  // 2147483647 covers both. "200-100" becomes 100-200.
  if (r.from > r.to) std::swap(r.from, r.to);
  if (r.from < min || r.to > (std::int64_t{1} << 31) - 1) return Error(path + " is out of range");
  return r;
}

Status readXmux(const Json* value, XmuxConfig& m) {
  QUILLON_CHECK(json::objectOrAbsent(value, "xhttpSettings xmux"));
  // An absent xmux keeps the defaults of the struct, such as three connections.
  if (!value) return okStatus();
  // A partial xmux leaves what it does not name unlimited.
  m = XmuxConfig{{}, {}, {}, {}, {}, 0};
  QUILLON_TRY(m.maxConcurrency, readRange(json::member(*value, "maxConcurrency"), "xhttpSettings xmux maxConcurrency", {}, 0));
  QUILLON_TRY(m.maxConnections, readRange(json::member(*value, "maxConnections"), "xhttpSettings xmux maxConnections", {}, 0));
  QUILLON_TRY(m.cMaxReuseTimes, readRange(json::member(*value, "cMaxReuseTimes"), "xhttpSettings xmux cMaxReuseTimes", {}, 0));
  QUILLON_TRY(m.hMaxRequestTimes, readRange(json::member(*value, "hMaxRequestTimes"), "xhttpSettings xmux hMaxRequestTimes", {}, 0));
  QUILLON_TRY(m.hMaxReusableSecs, readRange(json::member(*value, "hMaxReusableSecs"), "xhttpSettings xmux hMaxReusableSecs", {}, 0));
  // The reset above matters for this test: with maxConcurrency 8 alone maxConnections is 0, where
  // the struct's default of 3 would have made the two clash.
  if (m.maxConcurrency.to > 0 && m.maxConnections.to > 0)
    return Error("xhttpSettings xmux maxConcurrency and maxConnections cannot both be set");
  if (const Json* k = json::member(*value, "hKeepAlivePeriod")) {
    // Read without json::integer, which refuses negative numbers, and those have a meaning here.
    if (!k->is_number_integer()) return Error("xhttpSettings xmux hKeepAlivePeriod must be a number");
    m.hKeepAlivePeriod = k->get<std::int64_t>();
  }
  return okStatus();
}

// The members that "extra" may carry (all but host, path and mode).
Status readXhttpTuning(const Json& v, XhttpConfig& x) {
  QUILLON_TRY(auto headers, readHeaders(json::member(v, "headers"), "xhttpSettings"));
  for (auto& [k, val] : headers) {
    if (lower(k) == "host") return Error("xhttpSettings headers must not hold host; use host");
    x.headers.emplace_back(k, val);
  }
  // The padding and post size must be at least 1, while the interval between posts may be 0.
  QUILLON_TRY(x.xPaddingBytes, readRange(json::member(v, "xPaddingBytes"), "xhttpSettings xPaddingBytes", {100, 1000}, 1));
  QUILLON_TRY(x.scMaxEachPostBytes,
              readRange(json::member(v, "scMaxEachPostBytes"), "xhttpSettings scMaxEachPostBytes", {1000000, 1000000}, 1));
  QUILLON_TRY(x.scMinPostsIntervalMs,
              readRange(json::member(v, "scMinPostsIntervalMs"), "xhttpSettings scMinPostsIntervalMs", {30, 30}, 0));
  QUILLON_TRY(x.noGrpcHeader, json::boolean(json::member(v, "noGRPCHeader"), "xhttpSettings noGRPCHeader", false));
  QUILLON_TRY(x.uplinkHttpMethod, json::text(json::member(v, "uplinkHTTPMethod"), "xhttpSettings uplinkHTTPMethod", "POST"));
  if (x.uplinkHttpMethod.empty()) x.uplinkHttpMethod = "POST";
  // An empty method has become POST by now, so this refuses lower case, digits and anything else
  // outside A-Z: "PUT" passes, "put" does not.
  if (x.uplinkHttpMethod.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
    return Error("xhttpSettings uplinkHTTPMethod must be an upper-case method name");
  if (x.uplinkHttpMethod == "GET") return Error("xhttpSettings uplinkHTTPMethod GET is not supported yet");
  QUILLON_CHECK(readXmux(json::member(v, "xmux"), x.xmux));
  // Members that move what goes on the wire; refused rather than silently sent the default way.
  if (const Json* obfs = json::member(v, "xPaddingObfsMode"); obfs && isTrueish(*obfs))
    return Error("xhttpSettings xPaddingObfsMode is not supported yet");
  for (const char* placement : {"sessionIDPlacement", "seqPlacement", "uplinkDataPlacement"}) {
    QUILLON_TRY(std::string p, json::text(json::member(v, placement), std::string("xhttpSettings ") + placement));
    // The views are needed because == on two char pointers would compare addresses. "path" is the
    // default for the session id and sequence number, "body" or "auto" for the uplink data; so
    // seqPlacement "path" passes and uplinkDataPlacement "path" is refused.
    bool byDefault = p.empty() || (p == "path" && std::string_view(placement) != "uplinkDataPlacement") ||
                     (std::string_view(placement) == "uplinkDataPlacement" && (p == "auto" || p == "body"));
    if (!byDefault) return Error(std::string("xhttpSettings ") + placement + " \"" + p + "\" is not supported yet");
  }
  // The object is a stream configuration with an address and port beside it, so it goes back
  // through readStreamConfig, which calls readXhttp and then this function again.
  if (const Json* d = json::member(v, "downloadSettings")) {
    QUILLON_CHECK(json::objectOrAbsent(d, "xhttpSettings downloadSettings"));
    XhttpDownload download;
    QUILLON_TRY(download.address, json::text(json::member(*d, "address"), "xhttpSettings downloadSettings address"));
    if (download.address.empty()) return Error("xhttpSettings downloadSettings address is missing");
    QUILLON_TRY(auto port, json::integer(json::member(*d, "port"), "xhttpSettings downloadSettings port", 1, 65535, 0));
    // 0 can only be the fallback here: a written 0 is outside 1-65535 and has failed above.
    if (port == 0) return Error("xhttpSettings downloadSettings port is missing");
    download.port = static_cast<std::uint16_t>(port);
    QUILLON_TRY(auto stream, readStreamConfig(*d));
    // The network has to be named, since an absent one is read as "tcp".
    if (stream.network != StreamNetwork::xhttp) return Error("xhttpSettings downloadSettings network must be xhttp");
    // Keeps the depth at one: a download path cannot have another of its own.
    if (stream.xhttp.download) return Error("xhttpSettings downloadSettings cannot hold downloadSettings");
    // Held through a pointer because StreamConfig contains XhttpConfig, which contains this
    // download; by value the type would hold itself. Copies of the config share the one constant
    // object.
    download.stream = std::make_shared<const StreamConfig>(std::move(stream));
    x.download = std::move(download);
  }
  for (const char* unsupported : {"sessionIDTable", "sessionIDLength"})
    if (json::member(v, unsupported)) return Error(std::string("xhttpSettings ") + unsupported + " is not supported yet");
  return okStatus();
}

Status readXhttp(const Json* value, XhttpConfig& x) {
  QUILLON_CHECK(json::objectOrAbsent(value, "xhttpSettings"));
  Json empty = Json::object();
  const Json& v = value ? *value : empty;
  // The query of the path goes out as written (no early data here, unlike ws).
  QUILLON_TRY(x.path, json::text(json::member(v, "path"), "xhttpSettings path", "/"));
  // The same rules as readPath for the slash and the characters, but the query stays: "/x?ed=5" is
  // kept whole.
  if (x.path.empty() || x.path[0] != '/') x.path.insert(x.path.begin(), '/');
  for (char c : x.path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Error("xhttpSettings path has invalid characters");
  QUILLON_TRY(x.host, json::text(json::member(v, "host"), "xhttpSettings host"));
  if (x.host.find_first_of("\r\n") != std::string::npos) return Error("xhttpSettings host is malformed");
  QUILLON_TRY(x.mode, json::text(json::member(v, "mode"), "xhttpSettings mode", "auto"));
  if (x.mode.empty()) x.mode = "auto";
  if (x.mode != "auto" && x.mode != "packet-up" && x.mode != "stream-up" && x.mode != "stream-one")
    return Error("unknown xhttpSettings mode \"" + x.mode + "\"");
  // Share links carry the tuning in "extra", which then stands for the members beside it.
  const Json* extra = json::member(v, "extra");
  QUILLON_CHECK(json::objectOrAbsent(extra, "xhttpSettings extra"));
  // The two are not merged. With an "extra" object, tuning members beside it are ignored, and what
  // it does not name takes the default: xPaddingBytes "5-10" next to an empty extra still gives
  // 100-1000. Host, path and mode come from v in both cases.
  QUILLON_CHECK(readXhttpTuning(extra ? *extra : v, x));
  // Tested after the tuning is read, because the download may come from "extra". Mode "auto"
  // passes.
  if (x.download && x.mode == "stream-one") return Error("xhttpSettings downloadSettings cannot go with mode stream-one");
  return okStatus();
}

}  // namespace

// Fills the settings of all transports, whichever is selected, so a caller looks at network and
// security to know which count. An error in wsSettings thus fails an outbound that uses grpc.
Result<StreamConfig> readStreamConfig(const Json& stream) {
  if (!stream.is_object()) return Error("streamSettings must be an object");
  StreamConfig s;
  // Stored as written, so "splithttp" stays in networkName while network becomes xhttp.
  QUILLON_TRY(s.networkName, json::text(json::member(stream, "network"), "streamSettings network", "tcp"));
  const std::string& n = s.networkName;
  if (n == "tcp" || n == "raw") s.network = StreamNetwork::raw;
  else if (n == "ws") s.network = StreamNetwork::ws;
  else if (n == "httpupgrade") s.network = StreamNetwork::httpupgrade;
  else if (n == "grpc") s.network = StreamNetwork::grpc;
  else if (n == "xhttp" || n == "splithttp") s.network = StreamNetwork::xhttp;
  else return Error("unknown transport network \"" + n + "\"");

  QUILLON_TRY(std::string security, json::text(json::member(stream, "security"), "streamSettings security", "none"));
  // An empty text means none here, while an empty network name is an error.
  if (security == "none" || security.empty()) s.security = StreamSecurity::none;
  else if (security == "tls") s.security = StreamSecurity::tls;
  else if (security == "reality") s.security = StreamSecurity::reality;
  else return Error("unknown transport security \"" + security + "\"");

  // A present settings object is checked even when its security is not selected, since a
  // dangerous member there (allowInsecure) says what its writer meant.
  QUILLON_CHECK(readTls(json::member(stream, "tlsSettings"), s.tls));
  // The network must be known by now, as REALITY is allowed on three of the five.
  if (s.security == StreamSecurity::reality) {
    if (s.network != StreamNetwork::raw && s.network != StreamNetwork::xhttp && s.network != StreamNetwork::grpc)
      return Error("security \"reality\" works only with the raw, xhttp and grpc transports");
    QUILLON_CHECK(readReality(json::member(stream, "realitySettings"), s.reality));
  } else {
    QUILLON_CHECK(json::objectOrAbsent(json::member(stream, "realitySettings"), "realitySettings"));
  }
  // Both names of the same settings are checked, and neither is stored. Only the header type
  // "none", which is also the default, is accepted.
  for (const char* raw : {"tcpSettings", "rawSettings"}) {
    const Json* v = json::member(stream, raw);
    QUILLON_CHECK(json::objectOrAbsent(v, raw));
    if (const Json* header = v ? json::member(*v, "header") : nullptr) {
      QUILLON_TRY(std::string type, json::text(json::member(*header, "type"), std::string(raw) + " header type", "none"));
      if (type != "none") return Error(std::string(raw) + " header type \"" + type + "\" is not supported");
    }
  }
  QUILLON_CHECK(readWs(json::member(stream, "wsSettings"), s.ws));
  QUILLON_CHECK(readHttpUpgrade(json::member(stream, "httpupgradeSettings"), s.httpUpgrade));
  QUILLON_CHECK(readGrpc(json::member(stream, "grpcSettings"), s.grpc));
  QUILLON_CHECK(readXhttp(json::member(stream, "xhttpSettings"), s.xhttp));
  return s;
}

}  // namespace quillon::core
