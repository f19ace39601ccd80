#pragma once
// Opens the transport of an outbound server: TCP, then its security, then its transport's
// upgrade, all within the instance's handshake time.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "core/config/config.h"
#include "core/outbound_env.h"
#include "core/security/tls.h"
#include "core/stream/stream.h"

namespace quillon::core {

namespace xhttp {
class Transport;
}
namespace grpc {
class Transport;
}
namespace reality {
class RealityClient;
}
namespace tls13 {
struct ClientOptions;
}

class StreamDialer : public std::enable_shared_from_this<StreamDialer> {
 public:
  static Result<std::shared_ptr<StreamDialer>> create(const StreamConfig& config, std::string address,
                                                      std::uint16_t port);

  boost::asio::awaitable<Result<StreamPtr>> dial(const OutboundEnv& env, CancelScopePtr scope) const;

  // Resolves a server name now and dials the addresses found from then on. Called when the
  // outbound starts, before the tunnel's routes exist, so that the server's own name is never
  // looked up through the tunnel that needs it. Blocks for the lookup. The name is looked up
  // again with the same `lookup` (on a thread of its own, never blocking a dial) once the
  // addresses are older than the environment's serverAddressLifetime, and when none of them
  // could be reached: a server that moved is found again.
  Status resolveServer(const ServerLookup& lookup);

 private:
  StreamDialer(StreamConfig config, std::string address, std::uint16_t port, std::shared_ptr<TlsClient> tls);
  boost::asio::awaitable<Result<StreamPtr>> dialSteps(const OutboundEnv& env, CancelScopePtr scope) const;
  // TCP and the security layer, without the transport above them.
  boost::asio::awaitable<Result<StreamPtr>> openSecured(const OutboundEnv& env, CancelScopePtr scope) const;
  // One more secured connection for a transport that opens several (xhttp), in its own time.
  static boost::asio::awaitable<Result<StreamPtr>> openAnother(std::shared_ptr<const StreamDialer> self, OutboundEnv env,
                                                               CancelScopePtr scope);

  StreamConfig config_;
  std::string address_;
  std::uint16_t port_;
  std::shared_ptr<TlsClient> tls_;                           // "unsafe" fingerprints only
  std::shared_ptr<const tls13::ClientOptions> tls13_;        // our TLS 1.3 client otherwise
  std::shared_ptr<reality::RealityClient> reality_;
  std::shared_ptr<xhttp::Transport> xhttp_;
  std::shared_ptr<StreamDialer> xhttpDownload_;  // xhttp downloadSettings: the download's server
  std::shared_ptr<grpc::Transport> grpc_;  // the outbound's one shared HTTP/2 connection
  std::string host_;  // the Host header of upgrade requests
  // The addresses to dial now; starts a lookup in the background when they have grown old.
  std::vector<std::string> targets(const OutboundEnv& env) const;
  // Looks the name up again on the lookup thread; true when the addresses changed.
  boost::asio::awaitable<bool> lookUpAgain() const;
  Result<std::vector<std::string>> lookUp() const;
  void keep(std::vector<std::string> found) const;

  mutable std::mutex mu_;
  // The server's addresses once resolved; else its name. A lookup again replaces them.
  mutable std::vector<std::string> addresses_;
  mutable std::chrono::steady_clock::time_point resolvedAt_;
  mutable bool lookingUp_ = false;
  ServerLookup lookup_;
  bool named_ = false;  // the server is given by name: there is something to look up again
};

}  // namespace quillon::core
