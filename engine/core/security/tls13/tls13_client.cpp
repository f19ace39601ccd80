// The client side of the TLS 1.3 handshake (RFC 8446 §2, full handshake, no resumption).
#include "core/security/tls13/tls13_client.h"

#include <algorithm>

#include "core/crypto/digest.h"
#include "core/crypto/hmac.h"
#include "core/security/tls.h"
#include "core/security/tls13/certificate_verify.h"
#include "core/security/tls13/client_hello_retry.h"
#include "core/security/tls13/fingerprint.h"
#include "core/security/tls13/key_share.h"
#include "core/security/tls13/messages.h"
#include "core/security/tls13/record_stream.h"
#include "core/security/tls13/tls13_constants.h"
#include "core/security/tls13/tls13_error.h"
#include "core/security/tls13/wire_reader.h"

// GCC 12 pairs the inlined operator delete of Asio's coroutine frames with the wrong allocation
// function (a false positive: the frame allocates and frees through Asio's own pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quillon::core::tls13 {

namespace {

// Runs one client handshake over a RecordStream. steps() goes through the messages in protocol
// order and feeds each into the transcript, nextMessage() gathers them from records, and fail()
// notes the alert that run() sends if the handshake ends in an error. An object serves for a
// single run, and `options` is held by reference, so it must outlive the run.
class ClientHandshake {
 public:
  ClientHandshake(std::shared_ptr<RecordStream> stream, ClientOptions& options)
      : stream_(std::move(stream)), options_(options) {}

  asio::awaitable<Result<std::string>> run() {
    auto r = co_await steps();
    // Only errors that went through fail() cause an alert. Transport errors and alerts from the
    // server leave alert_ at 0 and send nothing. queueRecords seals the alert if write keys are
    // already set.
    if (!r && alert_ != 0) {
      // Best effort: the peer learns why; the connection is closed either way.
      const unsigned char alert[2] = {2, alert_};
      if (stream_->queueRecords(kContentAlert, alert)) co_await stream_->flush();
    }
    co_return r;
  }

 private:
  // Returns the error unchanged, so a check can record its alert and return in one statement.
  Error fail(std::uint8_t alert, Error error) {
    alert_ = alert;
    return error;
  }

  // The next handshake message, across records; change_cipher_spec records are skipped.
  asio::awaitable<Result<HandshakeMessage>> nextMessage() {
    for (;;) {
      // The assembler is asked before the stream, since one record may hold several messages. The
      // spans of a returned message point into the assembler and last only until the next append,
      // so callers must use or copy them before asking for another message.
      if (auto m = stream_->handshakeBytes().next()) co_return *m;
      if (stream_->handshakeBytes().failed())
        co_return fail(kAlertDecodeError, Error("tls: handshake message too long"));
      auto [ec, record] = co_await stream_->readRecord();
      if (ec == asio::error::eof) co_return Error("tls: server closed the connection during the handshake");
      // These two are tested ahead of the category check so that they get their own alerts instead
      // of unexpected_message.
      if (ec == TlsErrc::recordOverflow) co_return fail(kAlertRecordOverflow, Error(ec.message()));
      if (ec == TlsErrc::badRecordMac) co_return fail(kAlertBadRecordMac, Error(ec.message()));
      if (ec.category() == tlsCategory()) co_return fail(kAlertUnexpectedMessage, Error(ec.message()));
      if (ec) co_return Error("tls: handshake failed: " + ec.message());
      switch (record.type) {
        case kContentHandshake:
          stream_->handshakeBytes().append(record.content);
          break;
        case kContentChangeCipherSpec:
          // Middlebox compatibility: one byte 0x01, ignored (RFC 8446 §5).
          if (record.content.size() != 1 || record.content[0] != 1)
            co_return fail(kAlertUnexpectedMessage, Error("tls: bad change_cipher_spec"));
          break;
        case kContentAlert:
          if (record.content.size() != 2) co_return fail(kAlertDecodeError, Error("tls: malformed alert"));
          // Any alert ends the handshake here, close_notify included, and none is sent in reply.
          co_return Error(std::string("tls: server sent alert ") + alertName(record.content[1]));
        default:
          co_return fail(kAlertUnexpectedMessage, Error("tls: application data during the handshake"));
      }
    }
  }

  asio::awaitable<Result<HandshakeMessage>> expect(std::uint8_t type, const char* name) {
    auto m = co_await nextMessage();
    // A read error passes through in `m` with the alert already chosen for it; only a message of
    // the wrong type gets a new one.
    if (m && m->type != type) co_return fail(kAlertUnexpectedMessage, Error(std::string("tls: expected ") + name));
    co_return m;
  }

  // Only queues the hello; the caller has to flush.
  Status sendHello(const BuiltHello& hello, std::uint16_t recordVersion) {
    return stream_->queueRecords(kContentHandshake, hello.message, recordVersion);
  }

  // Checks a ServerHello (or HelloRetryRequest) against what was offered.
  Status checkServerHello(const ServerHello& sh, const BuiltHello& sent) {
    if (!sh.selectedVersion) {
      if (sh.legacyVersion <= kTls12)
        return fail(kAlertProtocolVersion,
                    Error("tls: the server does not support TLS 1.3 (it chose TLS 1.2 or older)"));
      return fail(kAlertProtocolVersion, Error("tls: the server chose an unknown version"));
    }
    // TLS 1.3 keeps 0x0303 in the legacy field and puts the real version, 0x0304, in
    // supported_versions, so both are compared.
    if (*sh.selectedVersion != kTls13 || sh.legacyVersion != kTls12)
      return fail(kAlertIllegalParameter, Error("tls: the server chose a version that was not offered"));
    // The session id is taken from the bytes that were sent, because rewriteHello may have changed
    // them after the hello was built.
    auto view = parseClientHello(sent.message);
    if (!view) return view.error();
    if (!std::equal(sh.sessionId.begin(), sh.sessionId.end(), view->sessionId.begin(), view->sessionId.end()))
      return fail(kAlertIllegalParameter, Error("tls: the server did not echo the session id"));
    // The suite must be both offered and implemented here. steps() dereferences the result of
    // cipherSuite() and relies on the second test.
    if (std::find(sent.cipherSuites.begin(), sent.cipherSuites.end(), sh.cipherSuite) == sent.cipherSuites.end() ||
        !cipherSuite(sh.cipherSuite))
      return fail(kAlertIllegalParameter, Error("tls: the server chose a cipher suite that was not offered"));
    if (sh.otherExtensions) return fail(kAlertUnsupportedExtension, Error("tls: unexpected extension in ServerHello"));
    if (sh.preSharedKey)
      return fail(kAlertIllegalParameter, Error("tls: the server chose a pre-shared key that was not offered"));
    if (sh.helloRetryRequest) {
      // A retry must change something: a share of another group, or a cookie to echo.
      if (!sh.keyShareGroup && sh.cookie.empty())
        return fail(kAlertIllegalParameter, Error("tls: HelloRetryRequest that asks for nothing"));
    } else if (!sh.keyShareGroup) {
      return fail(kAlertMissingExtension, Error("tls: the server sent no key share"));
    }
    return okStatus();
  }

  // Looks in the supported_groups of the hello as sent. That list may name groups without a key
  // share, and those are the ones a retry can ask for. A hello that cannot be parsed, or has no
  // such extension, counts as not offering the group.
  bool offeredGroup(const BuiltHello& hello, std::uint16_t group) {
    auto view = parseClientHello(hello.message);
    if (!view) return false;
    const Extension* groups = findExtension(view->extensions, kExtSupportedGroups);
    if (!groups) return false;
    WireReader r(groups->body);
    WireReader list(r.vec16());
    while (list.ok() && !list.empty())
      if (list.u16() == group) return true;
    return false;
  }

  // Returns the negotiated application protocol, or an empty string if the server selected none.
  // The transcript hash starts only after ServerHello, because the cipher suite decides the hash;
  // until then the raw messages are kept.
  asio::awaitable<Result<std::string>> steps() {
    auto built = buildClientHello(options_.hello);
    if (!built) co_return built.error();
    hello_ = std::move(*built);
    // Runs before the hello is sent or hashed, so the transcript covers the rewritten bytes.
    if (options_.rewriteHello) {
      if (auto s = options_.rewriteHello(hello_); !s) co_return s.error();
    }
    const FingerprintSpec* spec = findFingerprint(options_.hello.fingerprint);
    if (auto s = sendHello(hello_, spec ? spec->recordVersion : 0x0301); !s) co_return s.error();
    if (auto ec = co_await stream_->flush()) co_return Error("tls: cannot send the ClientHello: " + ec.message());

    // ServerHello, perhaps after one HelloRetryRequest.
    std::vector<unsigned char> firstHello;
    // Empty means that no retry has happened; the checks below use it as a flag as well as for its
    // bytes.
    std::vector<unsigned char> retryRequest;
    std::uint16_t retrySuite = 0;
    bool sentChangeCipherSpec = false;
    ServerHello sh;
    for (;;) {
      auto m = co_await expect(kServerHello, "ServerHello");
      if (!m) co_return m.error();
      auto parsed = parseServerHello(m->body);
      if (!parsed) co_return fail(kAlertDecodeError, parsed.error());
      sh = std::move(*parsed);
      if (auto s = checkServerHello(sh, hello_); !s) co_return s.error();
      if (!sh.helloRetryRequest) {
        serverHello_.assign(m->whole.begin(), m->whole.end());
        break;
      }
      if (!retryRequest.empty()) co_return fail(kAlertUnexpectedMessage, Error("tls: a second HelloRetryRequest"));
      // Group 0 stands for a retry that brings only a cookie. A named group must be new, offered
      // and supported, as a second share of the same group would change nothing.
      const std::uint16_t group = sh.keyShareGroup.value_or(0);
      bool alreadyShared = std::any_of(hello_.keyShares.begin(), hello_.keyShares.end(),
                                       [&](const KeyShareSecret& k) { return k.group == group; });
      if (group != 0 && (alreadyShared || !offeredGroup(hello_, group) || !groupSupported(group)))
        co_return fail(kAlertIllegalParameter, Error("tls: HelloRetryRequest for a group that cannot be used"));
      // Copied now, since the next append invalidates m->whole. The first hello is likewise saved
      // before hello_ is replaced.
      retryRequest.assign(m->whole.begin(), m->whole.end());
      retrySuite = sh.cipherSuite;
      firstHello = hello_.message;
      auto retry = retryClientHello(hello_, group, sh.cookie);
      if (!retry) co_return retry.error();
      hello_ = std::move(*retry);
      const unsigned char ccs = 1;
      if (auto s = stream_->queueRecords(kContentChangeCipherSpec, std::span(&ccs, 1)); !s) co_return s.error();
      sentChangeCipherSpec = true;
      if (auto s = sendHello(hello_, kTls12); !s) co_return s.error();
      if (auto ec = co_await stream_->flush()) co_return Error("tls: cannot send the ClientHello: " + ec.message());
    }
    if (!retryRequest.empty() && sh.cipherSuite != retrySuite)
      co_return fail(kAlertIllegalParameter, Error("tls: the server changed its cipher suite after HelloRetryRequest"));
    // ServerHello must be the last message in the clear. Any leftover byte would otherwise be
    // joined to messages that arrive under the handshake keys.
    if (stream_->handshakeBytes().partial())
      co_return fail(kAlertUnexpectedMessage, Error("tls: handshake data after ServerHello in the clear"));

    const CipherSuite& suite = *cipherSuite(sh.cipherSuite);
    crypto::IncrementalHash transcript(suite.hash);
    if (!retryRequest.empty()) {
      // The first hello enters as a message_hash (RFC 8446 §4.4.1).
      auto h = crypto::digest(suite.hash, firstHello);
      // A handshake header with a 24-bit length: for a 32-byte hash it is the type followed by 0,
      // 0, 32. The transcript then runs: this header, the hash, the retry request, the second
      // hello, ServerHello.
      const unsigned char head[4] = {kMessageHash, 0, 0, static_cast<unsigned char>(h.size())};
      transcript.update(head);
      transcript.update(h);
      transcript.update(retryRequest);
    }
    transcript.update(hello_.message);
    transcript.update(serverHello_);

    // Offering a group is not enough here: the private key of a share that was sent is needed to
    // agree on a secret.
    auto share = std::find_if(hello_.keyShares.begin(), hello_.keyShares.end(),
                              [&](const KeyShareSecret& k) { return k.group == *sh.keyShareGroup; });
    if (share == hello_.keyShares.end())
      co_return fail(kAlertIllegalParameter, Error("tls: the server's key share is of a group that was not shared"));
    auto shared = agreeKeyShare(*share, sh.keyShare);
    if (!shared) co_return fail(kAlertIllegalParameter, shared.error());

    KeySchedule keys(suite);
    auto helloHash = transcript.current();
    // The handshake secrets depend on the transcript up to and including ServerHello, so nothing
    // more may be hashed before this.
    if (auto s = keys.deriveHandshake(*shared, helloHash); !s) co_return s.error();
    if (auto s = stream_->setReadKeys(suite, keys.serverHandshake()); !s) co_return s.error();
    // Set this early so that an alert for any later failure is sealed as well.
    if (auto s = stream_->setWriteKeys(suite, keys.clientHandshake()); !s) co_return s.error();

    // EncryptedExtensions
    auto ee = co_await expect(kEncryptedExtensions, "EncryptedExtensions");
    if (!ee) co_return ee.error();
    auto extensions = parseEncryptedExtensions(ee->body);
    if (!extensions) co_return fail(kAlertDecodeError, extensions.error());
    // Every message is hashed before the next one is fetched, because its bytes do not outlive
    // that.
    transcript.update(ee->whole);
    std::string alpn;
    if (extensions->alpn) {
      if (std::find(hello_.alpn.begin(), hello_.alpn.end(), *extensions->alpn) == hello_.alpn.end())
        co_return fail(kAlertIllegalParameter,
                       Error("tls: the server selected an application protocol that was not offered"));
      alpn = *extensions->alpn;
    }

    // CertificateRequest?, Certificate
    auto m = co_await nextMessage();
    if (!m) co_return m.error();
    // The optional tells "not asked" from "asked with an empty context"; in the second case an
    // answer is still due.
    std::optional<std::vector<unsigned char>> requestContext;
    if (m->type == kCertificateRequest) {
      auto context = parseCertificateRequest(m->body);
      if (!context) co_return fail(kAlertDecodeError, context.error());
      requestContext = std::move(*context);
      transcript.update(m->whole);
      m = co_await nextMessage();
      if (!m) co_return m.error();
    }
    if (m->type != kCertificate) co_return fail(kAlertUnexpectedMessage, Error("tls: expected Certificate"));
    auto certificates = parseCertificate(m->body);
    if (!certificates) co_return fail(kAlertDecodeError, certificates.error());
    transcript.update(m->whole);
    Status trusted = okStatus();
    // A verifyPeer callback replaces the chain check entirely. Without one, the chain is checked
    // against verifyName, or against the server name in the hello if verifyName is empty.
    if (options_.verifyPeer) {
      trusted = options_.verifyPeer(PeerView{hello_, serverHello_, *certificates});
    } else {
      trusted = verifyCertificateChain(*certificates,
                                       options_.verifyName.empty() ? options_.hello.serverName : options_.verifyName);
    }
    if (!trusted) {
      // The alert is chosen by searching the error text, so that text must go on containing
      // kTlsUnknownAuthority.
      bool unknownCa = trusted.error().text().find(kTlsUnknownAuthority) != std::string::npos;
      std::uint8_t alert = unknownCa ? kAlertUnknownCa : kAlertBadCertificate;
      co_return fail(alert, trusted.error());
    }

    // CertificateVerify
    auto cvMessage = co_await expect(kCertificateVerify, "CertificateVerify");
    if (!cvMessage) co_return cvMessage.error();
    auto cv = parseCertificateVerify(cvMessage->body);
    if (!cv) co_return fail(kAlertDecodeError, cv.error());
    // The scheme has to be one the hello listed, so the server cannot pick one that was never
    // offered.
    if (!acceptedCertificateVerifyScheme(cv->scheme, hello_.signatureSchemes))
      co_return fail(kAlertIllegalParameter, Error("tls: the server signed with a scheme that is not accepted"));
    // The signature covers the transcript through Certificate, so the hash is taken before
    // CertificateVerify itself is added. Checking it with the first certificate's key shows that
    // the server holds the matching private key.
    auto signedHash = transcript.current();
    if (auto s = verifyCertificateVerify((*certificates)[0], cv->scheme, cv->signature, signedHash); !s)
      co_return fail(kAlertDecryptError, s.error());
    transcript.update(cvMessage->whole);

    // Finished
    auto finished = co_await expect(kFinished, "Finished");
    if (!finished) co_return finished.error();
    // Covers everything through CertificateVerify; the server's Finished is added only after it
    // has matched.
    auto expected = finishedMac(suite, keys.serverHandshake(), transcript.current());
    if (!expected) co_return expected.error();
    if (!crypto::macEqual(*expected, finished->body))
      co_return fail(kAlertDecryptError, Error("tls: the server's Finished is invalid"));
    transcript.update(finished->whole);
    // The server's next records are under new keys; nothing of its flight may remain.
    if (stream_->handshakeBytes().partial())
      co_return fail(kAlertUnexpectedMessage, Error("tls: handshake data after the server's Finished"));
    // Application secrets end at the server's Finished. Deriving them after the client's own
    // messages were hashed would give keys the server does not share.
    if (auto s = keys.deriveApplication(transcript.current()); !s) co_return s.error();

    // The client's flight: change_cipher_spec (once), an empty Certificate if one was asked for, Finished.
    if (!sentChangeCipherSpec) {
      const unsigned char ccs = 1;
      if (auto s = stream_->queueRecords(kContentChangeCipherSpec, std::span(&ccs, 1)); !s) co_return s.error();
    }
    // The answer echoes the context and carries an empty certificate list. With an empty context
    // the body is 4 bytes, one for the context length and three for the list length, so the
    // message length reads 0, 0, 4.
    if (requestContext) {
      std::vector<unsigned char> certificate;
      WireWriter w(certificate);
      w.u8(kCertificate);
      auto length = w.open(3);
      auto context = w.open(1);
      w.bytes(*requestContext);
      w.close(context);
      w.u24(0);
      w.close(length);
      transcript.update(certificate);
      if (auto s = stream_->queueRecords(kContentHandshake, certificate); !s) co_return s.error();
    }
    // Uses the client's handshake secret, and the transcript includes the empty Certificate if one
    // was queued.
    auto mac = finishedMac(suite, keys.clientHandshake(), transcript.current());
    if (!mac) co_return mac.error();
    std::vector<unsigned char> clientFinished;
    WireWriter w(clientFinished);
    w.u8(kFinished);
    w.u24(static_cast<std::uint32_t>(mac->size()));
    w.bytes(*mac);
    if (auto s = stream_->queueRecords(kContentHandshake, clientFinished); !s) co_return s.error();
    // The flight must leave before the stream is handed over, since the first writeSome discards
    // whatever is still queued.
    if (auto ec = co_await stream_->flush()) co_return Error("tls: cannot send Finished: " + ec.message());

    if (auto s = stream_->setReadKeys(suite, keys.serverApplication()); !s) co_return s.error();
    // Installed only after Finished was queued: queueRecords seals at once with the current key,
    // and Finished belongs under the handshake key.
    if (auto s = stream_->setWriteKeys(suite, keys.clientApplication()); !s) co_return s.error();
    co_return alpn;
  }

  std::shared_ptr<RecordStream> stream_;
  ClientOptions& options_;
  // The hello most recently built; after a retry, the second one.
  BuiltHello hello_;
  std::vector<unsigned char> serverHello_;
  // Zero means no alert to send.
  std::uint8_t alert_ = 0;
};

}  // namespace

// Cancelling closes the transport, which makes the pending read or write fail and so ends the
// handshake. `options` is taken by value and lives in the coroutine frame, which keeps the
// reference in ClientHandshake valid across suspensions.
asio::awaitable<Result<Session>> handshake(StreamPtr transport, ClientOptions options, CancelScopePtr scope) {
  auto stream = std::make_shared<RecordStream>(transport);
  auto stop = scope->onCancel([transport] { transport->close(); });
  ClientHandshake run(stream, options);
  auto alpn = co_await run.run();
  stop.reset();
  // Checked before the result, so a cancelled handshake is reported as such and not as the read
  // error it caused. Even a handshake that succeeded is dropped if the scope was cancelled
  // meanwhile.
  if (scope->cancelled()) {
    transport->close();
    co_return Error("connection cancelled");
  }
  if (!alpn) {
    transport->close();
    co_return alpn.error();
  }
  co_return Session{stream, std::move(*alpn)};
}

}  // namespace quillon::core::tls13
