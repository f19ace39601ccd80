#pragma once
// Error codes of the gun tunnel's streams, so that a read tells why the tunnel ended.

#include <boost/system/error_code.hpp>

namespace quillon::core::grpc {

enum class GrpcErrc {
  notGrpc = 1,      // the server answered, but not as a gRPC service (a 404, another content type)
  callFailed,       // the call ended with a grpc-status other than OK
  badMessage,       // a message the tunnel cannot carry
  truncated,        // the stream ended inside a message
};

const boost::system::error_category& grpcCategory();

inline boost::system::error_code make_error_code(GrpcErrc e) { return {static_cast<int>(e), grpcCategory()}; }

}  // namespace quillon::core::grpc

template <>
struct boost::system::is_error_code_enum<quillon::core::grpc::GrpcErrc> : std::true_type {};
