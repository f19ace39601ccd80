#pragma once
// The HTTP/2 :path of the gun tunnel for a service name: "/<escaped name>/Tun" (TunMulti in
// multi mode), or, for a name that starts with "/", that path as written with its segments
// escaped, the last segment naming the method ("name|multiName" picks one per mode).

#include <string>
#include <string_view>

namespace quillon::core::grpc {

std::string tunnelPath(std::string_view serviceName, bool multiMode);

// Escapes one path segment the way Go's url.PathEscape does, which the server unescapes.
std::string escapePathSegment(std::string_view segment);

}  // namespace quillon::core::grpc
