#include "core/security/reality/reality_client.h"

#include <chrono>

#include "core/security/reality/certificate_check.h"
#include "core/security/reality/spider.h"
#include "core/security/tls13/tls13_client.h"

namespace quillon::core::reality {

namespace {

// What the handshake's hooks learn, read once it is over.
struct Proof {
  AuthKey authKey{};
  bool sealed = false;
  bool verified = false;
};

std::uint32_t unixSeconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

Result<std::shared_ptr<RealityClient>> RealityClient::create(const RealityConfig& config, const std::string& address) {
  std::shared_ptr<RealityClient> c(new RealityClient());
  c->serverName_ = config.serverName.empty() ? address : config.serverName;
  if (c->serverName_.empty()) return Error("REALITY: server name is missing");
  c->fingerprint_ = config.fingerprint.empty() ? "chrome" : config.fingerprint;
  if (!tls13::knownFingerprint(c->fingerprint_))
    return Error("REALITY: unknown fingerprint \"" + c->fingerprint_ + "\"");
  c->serverPublic_ = config.publicKey;
  if (config.shortId.size() > kShortIdSize) return Error("REALITY: shortId longer than 8 bytes");
  std::copy(config.shortId.begin(), config.shortId.end(), c->shortId_.begin());
  auto spider = parseSpiderX(config.spiderX);
  if (!spider) return spider.error();
  c->spider_ = *spider;
  return c;
}

asio::awaitable<Result<StreamPtr>> RealityClient::handshake(StreamPtr transport, const OutboundEnv& env,
                                                            CancelScopePtr scope) const {
  auto proof = std::make_shared<Proof>();
  tls13::ClientOptions options;
  options.hello.serverName = serverName_;
  options.hello.fingerprint = fingerprint_;
  options.verifyName = serverName_;
  options.rewriteHello = [proof, key = serverPublic_, shortId = shortId_](tls13::BuiltHello& hello) -> Status {
    auto sealed = sealSessionId(hello, key, shortId, unixSeconds());
    if (!sealed) return sealed.error();
    proof->authKey = *sealed;
    proof->sealed = true;
    return okStatus();
  };
  options.verifyPeer = [proof, name = serverName_](const tls13::PeerView& view) -> Status {
    const bool ours = proof->sealed && !view.certificates.empty() &&
                      isRealityCertificate(view.certificates.front(), proof->authKey);
    if (ours) {
      proof->verified = true;
      return okStatus();
    }
    // Not the REALITY server: a certificate that is not valid for the name ends it here; a
    // valid one is the real site's, and the connection goes on only as cover.
    return tls13::verifyCertificateChain(view.certificates, name);
  };
  auto session = co_await tls13::handshake(transport, std::move(options), scope);
  if (!session) co_return session.error();
  if (proof->verified) co_return session->stream;

  // Proxy data never goes over this connection. The crawl may outlive the dial; its failure
  // is reported after spiderX's delay, as the reference client does, so a prober sees the
  // same timing from either.
  CancelScopePtr background = env.instanceScope ? env.instanceScope : scope;
  co_await startCrawl(session->stream, serverName_, spider_, background);
  auto delay = std::chrono::milliseconds(pickIn(spider_.returnDelay, 60000));
  co_await pauseFor(delay, scope);
  co_return Error(kInvalidConnection);
}

}  // namespace quillon::core::reality
