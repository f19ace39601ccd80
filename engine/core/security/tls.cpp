#include "core/security/tls.h"
#include "core/security/tls13/certificate_chain.h"
#include "core/stream/beast_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace quillon::core {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// TLS over a TCP socket. After the handshake, OpenSSL's output goes to a memory BIO of ours
// rather than through Asio's engine, and writes send it themselves: that is what lets a half
// close send close_notify and keep reading (Asio's own shutdown waits for the peer's).
class TlsStream final : public Stream {
 public:
  TlsStream(asio::ip::tcp::socket socket, ssl::context& ctx) : stream_(std::move(socket), ctx) {}

  ssl::stream<asio::ip::tcp::socket>& raw() { return stream_; }

  Status takeOverOutput() {
    SSL* ssl = stream_.native_handle();
    BIO* engineBio = SSL_get_wbio(ssl);
    out_ = BIO_new(BIO_s_mem());
    if (!out_ || !engineBio) return Error("tls: no memory for the output buffer");
    // The engine's BIO stays the read side. (It was set as both sides with one reference, and
    // OpenSSL keeps that reference for the read side here: no extra reference is taken.)
    SSL_set0_wbio(ssl, out_);
    return okStatus();
  }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
    // A TCP end without close_notify stays an error (stream_truncated), never a clean end:
    // whoever cut the connection may have cut the data too.
    auto [ec, n] = co_await stream_.async_read_some(buffer, nothrow);
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
    if (writeClosed_) co_return IoResult{asio::error::shut_down, 0};
    auto [ec, n] = co_await stream_.async_write_some(buffer, nothrow);
    if (ec) co_return IoResult{ec, 0};
    if (auto fec = co_await flush()) co_return IoResult{fec, 0};
    co_return IoResult{{}, n};
  }
  asio::awaitable<error_code> shutdownWrite() override {
    if (writeClosed_) co_return error_code{};
    writeClosed_ = true;
    ::SSL_shutdown(stream_.native_handle());  // puts close_notify into our buffer
    co_return co_await flush();
  }
  void close() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      static_cast<TlsStream&>(*self).stream_.lowest_layer().close(ignored);
    });
  }

 private:
  // Sends what OpenSSL produced (records, alerts, key updates), oldest first.
  asio::awaitable<error_code> flush() {
    for (;;) {
      std::size_t pending = BIO_ctrl_pending(out_);
      if (pending == 0) co_return error_code{};
      flushBuffer_.resize(pending);
      int n = BIO_read(out_, flushBuffer_.data(), static_cast<int>(pending));
      if (n <= 0) co_return error_code{};
      auto [ec, written] = co_await asio::async_write(stream_.next_layer(),
                                                      asio::buffer(flushBuffer_.data(), static_cast<std::size_t>(n)), nothrow);
      if (ec) co_return ec;
    }
  }

  ssl::stream<asio::ip::tcp::socket> stream_;
  BIO* out_ = nullptr;  // owned by the SSL object once set
  std::vector<unsigned char> flushBuffer_;  // only the write side flushes, one write at a time
  bool writeClosed_ = false;
};

class TlsOverStream final : public Stream {
 public:
  TlsOverStream(StreamPtr inner, asio::any_io_executor ex, ssl::context& ctx)
      : inner_(inner), stream_(BeastStream(std::move(inner), std::move(ex)), ctx) {}

  ssl::stream<BeastStream>& raw() { return stream_; }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, nothrow);  // truncation stays an error
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_write_some(buffer, nothrow);
    co_return IoResult{ec, n};
  }
  asio::awaitable<error_code> shutdownWrite() override { co_return error_code{}; }
  void close() override { inner_->close(); }

 private:
  StreamPtr inner_;
  ssl::stream<BeastStream> stream_;
};

}  // namespace

TlsFailure tlsFailureOf(const Error& error) {
  const std::string& t = error.text();
  if (t.find(kTlsUnknownAuthority) != std::string::npos) return TlsFailure::unknownAuthority;
  if (t.find(kTlsHostNameMismatch) != std::string::npos) return TlsFailure::hostNameMismatch;
  if (t.find(kTlsVerificationFailed) != std::string::npos) return TlsFailure::verification;
  return TlsFailure::none;
}

struct TlsClient::Impl {
  Impl() : ctx(ssl::context::tls_client) {}
  ssl::context ctx;
  std::vector<unsigned char> alpnWire;
  bool nameIsIp = false;
};

TlsClient::TlsClient(std::unique_ptr<Impl> impl, std::string serverName)
    : impl_(std::move(impl)), serverName_(std::move(serverName)) {}

TlsClient::~TlsClient() = default;

Result<std::shared_ptr<TlsClient>> TlsClient::create(std::string serverName, std::vector<std::string> alpn) {
  if (serverName.empty()) return Error("tls: server name is missing");
  auto impl = std::make_unique<Impl>();
  SSL_CTX* ctx = impl->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system's roots; SSL_CERT_FILE / SSL_CERT_DIR replace them, as everywhere in OpenSSL.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return Error("tls: cannot load the trusted roots");
  for (const auto& p : alpn) {
    if (p.empty() || p.size() > 255) return Error("tls: bad ALPN protocol");
    impl->alpnWire.push_back(static_cast<unsigned char>(p.size()));
    impl->alpnWire.insert(impl->alpnWire.end(), p.begin(), p.end());
  }
  boost::system::error_code ec;
  asio::ip::make_address(serverName, ec);
  impl->nameIsIp = !ec;
  return std::shared_ptr<TlsClient>(new TlsClient(std::move(impl), std::move(serverName)));
}

namespace {

// SNI, the name to verify and ALPN of one connection.
Status prepare(SSL* ssl, const std::string& serverName, bool nameIsIp, const std::vector<unsigned char>& alpnWire) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (nameIsIp) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) return Error("tls: bad server address");
  } else {
    if (SSL_set_tlsext_host_name(ssl, serverName.c_str()) != 1) return Error("tls: cannot set SNI");
    if (X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0) != 1) return Error("tls: bad server name");
  }
  if (!alpnWire.empty() && SSL_set_alpn_protos(ssl, alpnWire.data(), static_cast<unsigned>(alpnWire.size())) != 0)
    return Error("tls: cannot set ALPN");
  return okStatus();
}

Error handshakeError(SSL* ssl, const error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return x509VerifyFailure(verify);
  return Error("tls: handshake failed: " + ec.message());
}

}  // namespace

asio::awaitable<Result<StreamPtr>> TlsClient::handshakeOver(StreamPtr inner, CancelScopePtr scope) {
  auto stream = std::make_shared<TlsOverStream>(inner, co_await asio::this_coro::executor, impl_->ctx);
  SSL* ssl = stream->raw().native_handle();
  if (auto s = prepare(ssl, serverName_, impl_->nameIsIp, impl_->alpnWire); !s) co_return s.error();
  auto stop = scope->onCancel([inner] { inner->close(); });
  auto [ec] = co_await stream->raw().async_handshake(ssl::stream_base::client, nothrow);
  stop.reset();
  if (scope->cancelled()) co_return Error("connection cancelled");
  if (ec) co_return handshakeError(ssl, ec);
  co_return StreamPtr(stream);
}

asio::awaitable<Result<StreamPtr>> TlsClient::handshake(asio::ip::tcp::socket socket, CancelScopePtr scope) {
  auto stream = std::make_shared<TlsStream>(std::move(socket), impl_->ctx);
  SSL* ssl = stream->raw().native_handle();
  if (auto s = prepare(ssl, serverName_, impl_->nameIsIp, impl_->alpnWire); !s) co_return s.error();
  auto stop = scope->onCancel([stream] { stream->close(); });
  auto [ec] = co_await stream->raw().async_handshake(ssl::stream_base::client, nothrow);
  stop.reset();
  if (scope->cancelled()) co_return Error("connection cancelled");
  if (ec) co_return handshakeError(ssl, ec);
  if (auto s = stream->takeOverOutput(); !s) co_return s.error();
  co_return StreamPtr(stream);
}

}  // namespace quillon::core
