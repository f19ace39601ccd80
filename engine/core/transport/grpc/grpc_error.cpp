/*
 * Gives the GrpcErrc values their boost error category, which turns each number into readable
 * text.
 */
#include "core/transport/grpc/grpc_error.h"

#include <string>

namespace quillon::core::grpc {

namespace {

class GrpcCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "grpc"; }
  std::string message(int value) const override {
    switch (static_cast<GrpcErrc>(value)) {
      case GrpcErrc::notGrpc: return "the server does not serve the gRPC tunnel";
      case GrpcErrc::callFailed: return "the server ended the gRPC call with an error";
      case GrpcErrc::badMessage: return "malformed gRPC tunnel message";
      case GrpcErrc::truncated: return "the gRPC stream ended inside a message";
    }
    // Reached by values outside the enum, since an error_code can hold any int.
    return "grpc error";
  }
};

}  // namespace

const boost::system::error_category& grpcCategory() {
  // One shared instance: this category sets no id, so boost compares it by address.
  static const GrpcCategory category;
  return category;
}

}  // namespace quillon::core::grpc
