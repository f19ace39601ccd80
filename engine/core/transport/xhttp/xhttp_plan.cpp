/*
 * Derives the fixed shape of a session from its stream settings. planFor takes the HTTP version
 * from versionFor, then sets the scheme and the mode, and returns an error for a combination it
 * cannot serve, so a bad setting shows before a connection is opened.
 */
#include "core/transport/xhttp/xhttp_plan.h"

namespace quillon::core::xhttp {

namespace {

// REALITY never negotiates ALPN, so h2 goes out with prior knowledge; cleartext is HTTP/1.1;
// over TLS only a single configured protocol picks anything but h2 (ALPN is not consulted).
Result<HttpVersion> versionFor(const StreamConfig& config) {
  if (config.security == StreamSecurity::reality) return HttpVersion::http2;
  if (config.security == StreamSecurity::none) return HttpVersion::http1;
  const auto& alpn = config.tls.alpn;
  // An empty list and a list such as h2 plus http/1.1 both end here as HTTP/2.
  if (alpn.size() != 1) return HttpVersion::http2;
  if (alpn[0] == "http/1.1") return HttpVersion::http1;
  if (alpn[0] == "h3") return Error("xhttp over HTTP/3 (tlsSettings alpn \"h3\") is not supported");
  return HttpVersion::http2;
}

}  // namespace

Result<Plan> planFor(const StreamConfig& config) {
  Plan plan;
  auto version = versionFor(config);
  if (!version) return version.error();
  plan.version = *version;
  // REALITY counts as https too; only cleartext is http.
  plan.scheme = config.security == StreamSecurity::none ? "http" : "https";
  // An empty mode means auto. Without REALITY that gives packet-up; with it, stream-one, or
  // stream-up when a separate download is configured, since stream-one has a single request for
  // both directions.
  const std::string& m = config.xhttp.mode;
  if (m == "packet-up") plan.mode = Mode::packetUp;
  else if (m == "stream-up") plan.mode = Mode::streamUp;
  else if (m == "stream-one") plan.mode = Mode::streamOne;
  else if (m == "auto" || m.empty())
    plan.mode = config.security != StreamSecurity::reality ? Mode::packetUp
                : config.xhttp.download                  ? Mode::streamUp
                                                         : Mode::streamOne;
  else return Error("unknown xhttpSettings mode \"" + m + "\"");
  return plan;
}

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::packetUp: return "packet-up";
    case Mode::streamUp: return "stream-up";
    case Mode::streamOne: return "stream-one";
  }
  // Reached only by a value outside the enum.
  return "?";
}

}  // namespace quillon::core::xhttp
