/*
 * Builds the text of requests: targetFor normalizes the configured path once into a Target, the
 * path functions append the session id and post number to its base, and requestHeaders assembles
 * the headers. The path functions rely on basePath ending in a slash and put the query back last.
 */
#include "core/transport/xhttp/xhttp_request.h"

#include <algorithm>
#include <cctype>

#include "core/transport/http_head.h"

namespace quillon::core::xhttp {

Target targetFor(const XhttpConfig& config, const std::string& scheme, const std::string& tlsName,
                 const std::string& address) {
  Target t;
  t.scheme = scheme;
  t.authority = hostHeader(config.host, tlsName, address);
  std::string path = config.path;
  // The query is split off before slashes are added, or the closing slash would land in it: /a?x=1
  // becomes base path /a/ and query x=1.
  if (auto q = path.find('?'); q != std::string::npos) {
    t.query = path.substr(q + 1);
    path.resize(q);
  }
  // An empty path becomes a single slash here, which also makes the back() call below valid.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path.back() != '/') path += '/';
  t.basePath = std::move(path);
  return t;
}

namespace {
std::string withQuery(const Target& t, std::string path) {
  if (!t.query.empty()) path += "?" + t.query;
  return path;
}
}  // namespace

std::string downloadPath(const Target& t, std::string_view sessionId) {
  return withQuery(t, t.basePath + std::string(sessionId));
}

std::string packetPath(const Target& t, std::string_view sessionId, std::uint64_t seq) {
  // With base /a/, query x=1 and post 3 this gives /a/, the session id, then /3?x=1.
  return withQuery(t, t.basePath + std::string(sessionId) + "/" + std::to_string(seq));
}

// Upload and download share one path, so the session id in it is what joins the two requests.
std::string streamUpPath(const Target& t, std::string_view sessionId) { return downloadPath(t, sessionId); }

std::string streamOnePath(const Target& t) { return withQuery(t, t.basePath); }

std::string paddingReferer(const Target& t, std::size_t length) {
  // The configured query is left out; a length of 3 ends the URL in ?x_padding=XXX.
  return t.scheme + "://" + t.authority + t.basePath + "?x_padding=" + std::string(length, 'X');
}

HeaderList requestHeaders(const XhttpConfig& config, const Target& target, RequestKind kind,
                          std::size_t paddingLength) {
  HeaderList out;
  bool userAgent = false;
  for (const auto& [k, v] : config.headers) {
    out.emplace_back(k, v);
    // Names are compared without case, so a configured user-agent counts as well.
    userAgent = userAgent || equalsIgnoreCase(k, "User-Agent");
  }
  // What a browser's fetch() sends; the server checks none of it, but an observer sees it.
  if (!userAgent) {
    // The group goes in whole or not at all: a configured User-Agent drops every header listed
    // here, so a caller that sets one must also configure any of the others it wants.
    out.insert(out.end(), {
        {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                       "Chrome/138.0.0.0 Safari/537.36"},
        {"Sec-CH-UA", "\"Not)A;Brand\";v=\"8\", \"Chromium\";v=\"138\", \"Google Chrome\";v=\"138\""},
        {"Sec-CH-UA-Mobile", "?0"},
        {"Sec-CH-UA-Platform", "\"Windows\""},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept", "*/*"},
        {"Cache-Control", "no-cache"},
        {"Pragma", "no-cache"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Dest", "empty"},
        {"Priority", "u=1, i"},
    });
  }
  out.emplace_back("Referer", paddingReferer(target, paddingLength));
  if ((kind == RequestKind::streamUpload || kind == RequestKind::streamOne) && !config.noGrpcHeader)
    out.emplace_back("Content-Type", "application/grpc");
  return out;
}

HeaderList lowerCaseNames(HeaderList headers) {
  // Only names change, never values. The lambda takes unsigned char because tolower is undefined
  // for negative values.
  for (auto& [k, v] : headers)
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return headers;
}

}  // namespace quillon::core::xhttp
