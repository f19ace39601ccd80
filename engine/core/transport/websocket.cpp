/*
 * Performs the HTTP upgrade on an open stream and then carries bytes over it as WebSocket frames.
 * The handshake either upgrades at once and returns the framing stream, or, with early data
 * configured, returns a wrapper that upgrades on its first write or write shutdown. Once upgraded,
 * the wrapper passes reads and writes on to the framing stream. Reading also drives the control
 * frames: pings and closes are answered from inside a read, so reads and writes share a lock on
 * the sending side.
 */
#include "core/transport/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <vector>

#include "base/async_mutex.h"
#include "core/stream/core_error.h"
#include "core/transport/http_head.h"

namespace quillon::core {

namespace asio = boost::asio;

namespace {

// Bounds the frame buffer built for one write; a larger buffer is sent in part and the caller is
// told how much. A write of 100000 bytes sends 65536 and leaves 34464 for the next call.
constexpr std::size_t kMaxWriteFrame = 64 * 1024;
constexpr unsigned kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

// Each started group of 3 bytes gives 4 characters, so a 16-byte nonce gives 24. EVP_EncodeBlock
// also writes a terminating zero, which lands on the string's own terminator and is not in the
// returned count.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Base64 with the URL alphabet and no padding, as early data travels in a header.
std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out = base64(data, size);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

// Builds a whole frame with the final bit set, so each one is a complete message. Lengths below
// 126 fit in the second byte; 126 announces a 16-bit length and 127 a 64-bit one, both big-endian.
// A payload of 300 bytes starts 0x82 0xFE 0x01 0x2C when binary. The 0x80 in the second byte marks
// the payload as masked, which RFC 6455 demands of clients.
std::vector<unsigned char> makeFrame(unsigned opcode, const unsigned char* payload, std::size_t size) {
  std::vector<unsigned char> f;
  // The longest header takes 14 bytes: 2 fixed, 8 of length and 4 of mask.
  f.reserve(size + 14);
  f.push_back(static_cast<unsigned char>(0x80 | opcode));
  if (size < 126) {
    f.push_back(static_cast<unsigned char>(0x80 | size));
  } else if (size <= 0xffff) {
    f.push_back(0x80 | 126);
    f.push_back(static_cast<unsigned char>(size >> 8));
    f.push_back(static_cast<unsigned char>(size));
  } else {
    f.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (8 * i)));
  }
  unsigned char mask[4];
  RAND_bytes(mask, 4);
  f.insert(f.end(), mask, mask + 4);
  std::size_t at = f.size();
  f.resize(at + size);
  for (std::size_t i = 0; i < size; ++i) f[at + i] = payload[i] ^ mask[i & 3];
  return f;
}

class WebSocketStream final : public Stream {
 public:
  WebSocketStream(StreamPtr inner, std::vector<unsigned char> leftover)
      : inner_(std::move(inner)), rx_(std::move(leftover)) {}

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return IoResult{};
    for (;;) {
      // The end is sticky: after a close frame or a failed header read, later reads return the
      // same error without touching the inner stream.
      if (ended_) co_return IoResult{ended_, 0};
      if (payloadLeft_ > 0) {
        if (available() == 0) {
          if (auto ec = co_await fill()) co_return IoResult{ec, 0};
        }
        // Stops at the end of the current frame, because the bytes after it in the buffer are the
        // next header.
        std::size_t n = std::min<std::uint64_t>({buffer.size(), payloadLeft_, available()});
        std::memcpy(buffer.data(), rx_.data() + head_, n);
        consume(n);
        payloadLeft_ -= n;
        co_return IoResult{{}, n};
      }
      // Reached only with no payload left. An empty data frame leaves the count at zero, so the
      // loop goes straight on to the following header and the reader never sees a read of zero
      // bytes.
      if (auto ec = co_await nextFrame()) {
        ended_ = ec;
        co_return IoResult{ec, 0};
      }
    }
  }

  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
    std::size_t n = std::min(buffer.size(), kMaxWriteFrame);
    if (n == 0) co_return IoResult{};
    auto frame = makeFrame(kBinary, static_cast<const unsigned char*>(buffer.data()), n);
    // A frame must reach the inner stream unbroken. Without the lock, a pong or close reply sent
    // by a concurrent read could land in the middle of it.
    auto lock = co_await writeMu_.lock();
    auto w = co_await writeAll(*inner_, asio::buffer(frame));
    if (w.ec) co_return IoResult{w.ec, 0};
    co_return IoResult{{}, n};
  }

  // WebSocket has no half-close, so nothing is sent and reading can go on.
  asio::awaitable<error_code> shutdownWrite() override { co_return error_code{}; }
  void close() override { inner_->close(); }

 private:
  std::size_t available() const { return rx_.size() - head_; }
  void consume(std::size_t n) {
    head_ += n;
    if (head_ == rx_.size()) {
      rx_.clear();
      head_ = 0;
    }
  }
  asio::awaitable<error_code> fill() {
    if (head_ > 0 && head_ == rx_.size()) {
      rx_.clear();
      head_ = 0;
    }
    std::size_t at = rx_.size();
    rx_.resize(at + 16 * 1024);
    auto r = co_await inner_->readSome(asio::buffer(rx_.data() + at, 16 * 1024));
    rx_.resize(at + r.bytes);
    // Bytes that arrive together with an error are still delivered; the error counts only when
    // nothing came. No bytes and no error is taken as the end of the stream.
    if (r.bytes > 0) co_return error_code{};
    co_return r.ec ? r.ec : error_code(asio::error::eof);
  }

  // Reads one frame header; control frames are handled here.
  asio::awaitable<error_code> nextFrame() {
    for (;;) {
      auto header = parseWsFrameHeader(std::span(rx_.data() + head_, available()));
      if (!header) co_return make_error_code(CoreErrc::badWebSocketFrame);
      // The header is still incomplete. Nothing has been consumed, so parsing starts again from
      // the same byte once more data is in.
      if (header->headerSize == 0) {
        if (auto ec = co_await fill()) co_return ec;
        continue;
      }
      if (header->opcode == kContinuation || header->opcode == kText || header->opcode == kBinary) {
        consume(header->headerSize);
        payloadLeft_ = header->payloadSize;
        co_return error_code{};
      }
      // Control frames: at most 125 bytes, read whole.
      while (available() < header->headerSize + header->payloadSize) {
        if (auto ec = co_await fill()) co_return ec;
      }
      // Copied out before consume, which may clear the buffer.
      std::vector<unsigned char> payload(rx_.begin() + static_cast<std::ptrdiff_t>(head_ + header->headerSize),
                                         rx_.begin() + static_cast<std::ptrdiff_t>(head_ + header->headerSize + header->payloadSize));
      consume(header->headerSize + header->payloadSize);
      if (header->opcode == kClose) {
        // Echoes at most the first two bytes, the status code, without the reason text. The
        // outcome of the write is ignored because the stream ends here either way.
        auto reply = makeFrame(kClose, payload.data(), std::min<std::size_t>(payload.size(), 2));
        auto lock = co_await writeMu_.lock();
        co_await writeAll(*inner_, asio::buffer(reply));
        co_return asio::error::eof;
      }
      if (header->opcode == kPing) {
        auto pong = makeFrame(kPong, payload.data(), payload.size());
        auto lock = co_await writeMu_.lock();
        auto w = co_await writeAll(*inner_, asio::buffer(pong));
        if (w.ec) co_return w.ec;
      }
      // Pongs are dropped.
    }
  }

  StreamPtr inner_;
  std::vector<unsigned char> rx_;
  // Bytes of rx_ before this index are already used up; those from it on are unread.
  std::size_t head_ = 0;
  // Payload of the current data frame not yet handed to the reader. A header may be parsed only
  // when this is zero.
  std::uint64_t payloadLeft_ = 0;
  error_code ended_;
  AsyncMutex writeMu_;
};

}  // namespace

// SHA-1 over the key and the fixed GUID of RFC 6455, in base64: 20 digest bytes become 28
// characters.
std::string websocketAccept(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

namespace {

// The upgrade itself; `early` goes base64url-encoded in Sec-WebSocket-Protocol, as the first
// bytes of the stream.
asio::awaitable<Result<std::shared_ptr<WebSocketStream>>> upgrade(StreamPtr inner, const WsConfig& config, const std::string& host,
                                                                   asio::const_buffer early) {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) co_return Error("websocket: no random bytes");
  std::string key = base64(nonce, sizeof nonce);
  std::string req = "GET " + config.path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  if (early.size() > 0)
    req += "Sec-WebSocket-Protocol: " + base64url(static_cast<const unsigned char*>(early.data()), early.size()) + "\r\n";
  appendRequestHeaders(req, config.headers);
  req += "\r\n";
  auto w = co_await writeAll(*inner, asio::buffer(req));
  if (w.ec) co_return Error("websocket: send upgrade: " + w.ec.message());
  auto head = co_await readResponseHead(*inner);
  if (!head) co_return Error::wrap("websocket", head.error());
  if (head->status != 101) co_return Error("websocket: upgrade refused with HTTP status " + std::to_string(head->status));
  if (!head->headerHasToken("Upgrade", "websocket") || !head->headerHasToken("Connection", "upgrade"))
    co_return Error("websocket: upgrade response lacks the upgrade headers");
  // The value depends on this request's random key, so a canned or cached 101 response does not
  // pass.
  if (head->header("Sec-WebSocket-Accept") != websocketAccept(key))
    co_return Error("websocket: upgrade response has a wrong Sec-WebSocket-Accept");
  // Bytes read past the response head may already be the server's first frames, so they seed the
  // receive buffer.
  co_return std::make_shared<WebSocketStream>(std::move(inner), std::move(head->leftover));
}

// Early data ("?ed=N"): the upgrade waits for the first write, and a first write of at most N
// bytes rides in the upgrade request instead of a frame, which saves the client a round trip
// before its first bytes reach the server. Reads wait until the upgrade is done. An upgrade that
// fails fails that write and every read after it.
class EarlyDataWebSocket final : public Stream {
 public:
  EarlyDataWebSocket(StreamPtr inner, WsConfig config, std::string host, asio::any_io_executor ex)
      : inner_(std::move(inner)), config_(std::move(config)), host_(std::move(host)), ready_(ex) {
    // The timer serves as a signal: it is set never to expire, and cancelling it wakes the waiting
    // readers, which then check ws_ and failed_ again.
    ready_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
    while (!ws_ && !failed_) {
      error_code ignored;
      co_await ready_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!ws_) co_return IoResult{failed_, 0};
    co_return co_await ws_->readSome(buffer);
  }

  asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
    if (!ws_) {
      auto lock = co_await upgradeMu_.lock();
      // Checked again under the lock, since another writer may have finished the upgrade while
      // this one waited.
      if (!ws_) {
        if (failed_) co_return IoResult{failed_, 0};
        // The limit applies to the raw bytes, before encoding. With N = 2048, a first write of
        // 2048 bytes rides as 2731 characters; one of 2049 upgrades without early data and then
        // goes out as a frame.
        const bool rides = buffer.size() > 0 && buffer.size() <= config_.earlyData;
        asio::const_buffer early = rides ? buffer : asio::const_buffer();
        if (auto ec = co_await upgradeWith(early)) co_return IoResult{ec, 0};
        // The request has already carried these bytes, so going on to the frame write would send
        // them twice.
        if (rides) co_return IoResult{{}, buffer.size()};
      }
    }
    co_return co_await ws_->writeSome(buffer);
  }

  asio::awaitable<error_code> shutdownWrite() override {
    if (!ws_) {
      auto lock = co_await upgradeMu_.lock();
      if (!ws_) {
        if (failed_) co_return failed_;
        // A caller that ends its side without writing still triggers the upgrade; otherwise its
        // reads would wait on.
        if (auto ec = co_await upgradeWith(asio::const_buffer())) co_return ec;
      }
    }
    co_return co_await ws_->shutdownWrite();
  }

  void close() override {
    inner_->close();
    // The timer belongs to the connection's strand.
    asio::dispatch(ready_.get_executor(), [self = shared_from_this()] {
      auto& me = static_cast<EarlyDataWebSocket&>(*self);
      // Without an error set here, readers woken by the cancel would find neither outcome and wait
      // again.
      if (!me.ws_ && !me.failed_) me.failed_ = asio::error::operation_aborted;
      me.ready_.cancel();
    });
  }

 private:
  asio::awaitable<error_code> upgradeWith(asio::const_buffer early) {
    // inner_ is copied rather than moved, because close() needs it during and after the upgrade.
    auto ws = co_await upgrade(inner_, config_, host_, early);
    if (ws) {
      ws_ = *ws;
    } else {
      failed_ = make_error_code(CoreErrc::upgradeFailed);
    }
    // Comes after ws_ or failed_ is set, so that woken readers find the outcome and leave their
    // loop.
    ready_.cancel();
    co_return ws_ ? error_code{} : failed_;
  }

  StreamPtr inner_;
  WsConfig config_;
  std::string host_;
  asio::steady_timer ready_;  // cancelled once the upgrade is done or failed
  AsyncMutex upgradeMu_;
  std::shared_ptr<WebSocketStream> ws_;
  error_code failed_;
};

}  // namespace

asio::awaitable<Result<StreamPtr>> websocketHandshake(StreamPtr inner, const WsConfig& config, const std::string& host) {
  // Nothing is sent yet on this path, so a refused upgrade shows up at the first write, not as a
  // failed handshake.
  if (config.earlyData > 0) {
    auto ex = co_await asio::this_coro::executor;
    co_return StreamPtr(std::make_shared<EarlyDataWebSocket>(std::move(inner), config, host, ex));
  }
  auto ws = co_await upgrade(std::move(inner), config, host, asio::const_buffer());
  if (!ws) co_return ws.error();
  co_return StreamPtr(*ws);
}

}  // namespace quillon::core
