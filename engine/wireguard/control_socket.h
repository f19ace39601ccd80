#pragma once
// The WireGuard control socket: while the engine's tunnel service runs, control requests are
// made by the service's process (a fixed origin) instead of the engine's. A Unix socket in a
// root-only directory under /run; both ends check who is on the other side with SO_PEERCRED:
// the service serves root only, the engine talks only to the running service's process.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "channel/request.h"

namespace quillon::wireguard {

class WireGuard;

inline constexpr char kControlDirectory[] = "/run/quillon/control";
inline constexpr char kControlSocketName[] = "QuillonWireGuardControl";

inline constexpr int kControlConnections = 8;
inline constexpr std::chrono::seconds kServiceConnectionLimit{30};
inline constexpr std::size_t kServiceRequestLimit = 2097152;
inline constexpr std::size_t kPathLimit = 1024, kTokenLimit = 8192, kBodyLimit = 1048576;
inline constexpr std::chrono::seconds kConnectLimit{3};
inline constexpr std::chrono::seconds kExchangeLimit{25};
inline constexpr std::size_t kReplyLimit = 4194304;
inline constexpr std::size_t kFailureTextLimit = 96;

std::string controlSocketPath(const std::string& directory = kControlDirectory);

// The failure text that may cross the socket: its own when short and of the pattern
// "^control_(dns|connection(?:_[a-z0-9]+)*)$", else "control_connection_transport".
std::string safeWGControlFailure(const Error& error);
bool crossableFailure(const std::string& text);

// The request message: the record with all fifteen members, one line.
std::string encodeControlMessage(const channel::Request& request);

// Service side: listens until destroyed, serving on `executor`'s threads.
class ControlListener {
 public:
  virtual ~ControlListener() = default;
};
Result<std::unique_ptr<ControlListener>> listenWGControl(boost::asio::any_io_executor executor,
                                                         const std::string& directory = kControlDirectory);

// Engine side. Nothing: not handled, relay it yourself. Otherwise the reply's result or failure.
boost::asio::awaitable<std::optional<Result<nlohmann::ordered_json>>> forwardWireGuardControl(
    WireGuard& wireguard, const channel::Request& request, std::string socketPath = controlSocketPath());

}  // namespace quillon::wireguard
