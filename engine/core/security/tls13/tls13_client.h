#pragma once
// Our TLS 1.3 client: the ClientHello is ours (see client_hello.h), so its layout follows a
// browser and REALITY can seal its session id; the rest is a strict RFC 8446 client on
// OpenSSL's primitives. The secured stream offers RawAccess for XTLS Vision.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/cancel_scope.h"
#include "core/security/tls13/client_hello.h"
#include "core/stream/stream.h"

namespace quillon::core::tls13 {

// What a peer verifier sees once the server's Certificate has arrived.
struct PeerView {
  const BuiltHello& hello;                                  // as sent (session id rewritten)
  std::span<const unsigned char> serverHello;               // the raw message, 4-byte header included
  const std::vector<std::vector<unsigned char>>& certificates;  // DER, leaf first
};

struct ClientOptions {
  HelloParams hello;
  // The name the default verifier checks the certificate against (an IP literal is checked
  // as an address). Usually hello.serverName.
  std::string verifyName;
  // Runs on the built hello before it is sent; may rewrite its session id in place.
  std::function<Status(BuiltHello&)> rewriteHello;
  // Replaces the X.509 check when set; an error aborts the handshake with an alert.
  std::function<Status(const PeerView&)> verifyPeer;
};

struct Session {
  StreamPtr stream;      // application data; also a RawAccess
  std::string alpn;      // what the server selected, empty for none
};

asio::awaitable<Result<Session>> handshake(StreamPtr transport, ClientOptions options, CancelScopePtr scope);

// The default verifier: the chain against the system's roots (or SSL_CERT_FILE), the leaf
// against `name`. Failures carry the texts of core/security/tls.h so their kind survives.
Status verifyCertificateChain(const std::vector<std::vector<unsigned char>>& certificates, const std::string& name);

}  // namespace quillon::core::tls13
