#pragma once
// The requests of an xhttp session: where they go (base path, session id and sequence number
// in their default places in the path) and the headers they carry, padding included.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/config.h"

namespace quillon::core::xhttp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Target {
  std::string scheme;     // "http" or "https"
  std::string authority;  // Host / :authority: the host alone, never a port
  std::string basePath;   // starts and ends with '/'
  std::string query;      // the configured query without '?', sent on every request
};

// `tlsName`: the TLS or REALITY server name, empty for none.
Target targetFor(const XhttpConfig& config, const std::string& scheme, const std::string& tlsName,
                 const std::string& address);

std::string downloadPath(const Target& target, std::string_view sessionId);              // GET of packet-up, stream-up
std::string packetPath(const Target& target, std::string_view sessionId, std::uint64_t seq);  // a packet-up POST
std::string streamUpPath(const Target& target, std::string_view sessionId);
std::string streamOnePath(const Target& target);  // no session: that is how the server knows

// The Referer that carries the padding: the base URL with its query replaced.
std::string paddingReferer(const Target& target, std::size_t length);

enum class RequestKind { download, packetPost, streamUpload, streamOne };

// Every header but Host, in the order sent, names as a browser writes them.
HeaderList requestHeaders(const XhttpConfig& config, const Target& target, RequestKind kind,
                          std::size_t paddingLength);

// The names in lower case, as HTTP/2 needs them.
HeaderList lowerCaseNames(HeaderList headers);

}  // namespace quillon::core::xhttp
