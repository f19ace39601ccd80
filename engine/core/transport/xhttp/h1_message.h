#pragma once
// HTTP/1.1 messages of the xhttp transport: requests as text, and how long the body of a
// response is (a length, chunks, or until the connection closes).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/transport/http_head.h"
#include "core/transport/xhttp/xhttp_request.h"

namespace quillon::core::xhttp {

enum class RequestBody { none, length, chunked };

struct H1Request {
  std::string method;
  std::string path;
  std::string host;
  HeaderList headers;
  RequestBody body = RequestBody::none;
  std::uint64_t contentLength = 0;  // with RequestBody::length
  bool keepAlive = true;
};

std::string formatRequest(const H1Request& request);

// The size line and data terminator of one chunk of a chunked request body, and its end.
std::string chunkHead(std::size_t size);
inline constexpr std::string_view kChunkTail = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

struct BodyFraming {
  enum class Kind { none, length, chunked, untilClose } kind = Kind::untilClose;
  std::uint64_t length = 0;
};

Result<BodyFraming> bodyFraming(const HttpResponseHead& head);

}  // namespace quillon::core::xhttp
