#pragma once
// TLS for outbound transports, on OpenSSL: SNI, ALPN, the peer's certificate chain verified
// against the system's roots (or the file named by SSL_CERT_FILE) and its name against the
// server name. Verification failures keep their kind in fixed error texts.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/config/config.h"
#include "core/stream/stream.h"

namespace quillon::core {

inline constexpr const char* kTlsUnknownAuthority = "tls: certificate signed by unknown authority";
inline constexpr const char* kTlsHostNameMismatch = "tls: certificate is not valid for the server name";
inline constexpr const char* kTlsVerificationFailed = "tls: certificate verification failed";

enum class TlsFailure { none, unknownAuthority, hostNameMismatch, verification };

// The kind of a TLS verification failure anywhere in a (wrapped) error.
TlsFailure tlsFailureOf(const Error& error);

class TlsClient {
 public:
  // `serverName`: SNI and the name verified (an IP literal is verified as an address and sent
  // without SNI). `alpn`: offered protocols, none when empty.
  static Result<std::shared_ptr<TlsClient>> create(std::string serverName, std::vector<std::string> alpn);
  ~TlsClient();

  const std::string& serverName() const { return serverName_; }

  boost::asio::awaitable<Result<StreamPtr>> handshake(boost::asio::ip::tcp::socket socket, CancelScopePtr scope);
  // TLS over a stream of the core itself (a connection opened through an outbound).
  boost::asio::awaitable<Result<StreamPtr>> handshakeOver(StreamPtr inner, CancelScopePtr scope);

 private:
  struct Impl;
  explicit TlsClient(std::unique_ptr<Impl> impl, std::string serverName);
  std::unique_ptr<Impl> impl_;
  std::string serverName_;
};

}  // namespace quillon::core
