#pragma once
// The account slot the running WireGuard tunnel holds, as the app reported it, and the one
// release receipt per binding version that the engine sends by itself when it finds the tunnel
// stopped or when it shuts down.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "channel/request.h"
#include "control/control_context.h"

namespace quillon::wireguard {

using Json = nlohmann::ordered_json;

inline constexpr std::chrono::seconds kReleaseLimit{8};

// Sends one control request: context, path, method, body, token.
using wireGuardReleaseSender = std::function<boost::asio::awaitable<Result<Json>>(
    const control::ControlContext&, std::string, std::string, std::string, std::string)>;

class WireGuardBinding {
 public:
  // "wireguardBinding": clears the binding (the released flag stays) or stores the request;
  // a new version clears the released flag.
  void set(const channel::Request& request);
  bool released();
  // Claims the receipt once: the binding the first time, an empty record afterwards.
  channel::Request stoppedWireGuardReceipt();

 private:
  std::mutex mu_;
  channel::Request binding_;
  bool released_ = false;
};

// Sends the receipt of `record` when its slot, version and token are all set; the outcome is
// ignored.
boost::asio::awaitable<void> sendStoppedWireGuardReceipt(const wireGuardReleaseSender& sender,
                                                         channel::Request record);

// The release path of a slot.
std::string releasePath(const std::string& slot);

}  // namespace quillon::wireguard
