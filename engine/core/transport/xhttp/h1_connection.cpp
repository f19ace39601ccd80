/*
 * Reads one response after another from a stream through in_, where at_ marks the first unread
 * byte. readHead finds a head, works out the framing and resets the body state; readBody then
 * hands out the body, and buffered bytes past its end wait for the next readHead. bodyDone_
 * enforces that order, since a head is refused until the previous body has ended. broken_ records
 * failed I/O or bad chunks and, with keepAlive_, rules out reuse.
 */
#include "core/transport/xhttp/h1_connection.h"

#include <boost/asio/error.hpp>
#include <cstring>

namespace quillon::core::xhttp {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

asio::awaitable<error_code> H1Connection::send(std::string_view bytes) {
  auto w = co_await writeAll(*stream_, asio::buffer(bytes.data(), bytes.size()));
  if (w.ec) broken_ = true;
  co_return w.ec;
}

asio::awaitable<error_code> H1Connection::fill() {
  // The buffer is rewound once everything in it is consumed; otherwise new data is appended, so a
  // partial head stays in one piece. The resize may move the storage, so views into in_ must be
  // rebuilt after this call.
  if (at_ == in_.size()) {
    in_.clear();
    at_ = 0;
  }
  std::size_t old = in_.size();
  in_.resize(old + kReadChunk);
  auto r = co_await stream_->readSome(asio::buffer(in_.data() + old, kReadChunk));
  in_.resize(old + r.bytes);
  // Bytes that arrive together with an error count as success, and a read of 0 bytes without an
  // error is reported as eof.
  if (r.bytes > 0) co_return error_code{};
  if (r.ec) broken_ = true;
  co_return r.ec ? r.ec : asio::error::eof;
}

std::size_t H1Connection::takeBuffered(asio::mutable_buffer buffer, std::size_t limit) {
  std::size_t n = std::min({buffer.size(), buffered(), limit});
  std::memcpy(buffer.data(), in_.data() + at_, n);
  at_ += n;
  return n;
}

asio::awaitable<Result<HttpResponseHead>> H1Connection::readHead() {
  if (!bodyDone_) co_return Error("HTTP response read before the previous body ended");
  std::size_t searched = 0;
  for (;;) {
    std::string_view view(reinterpret_cast<const char*>(in_.data() + at_), buffered());
    // The search steps back 3 bytes because the terminator may straddle two reads: with 100 bytes
    // already searched it resumes at 97.
    auto end = view.find("\r\n\r\n", searched > 3 ? searched - 3 : 0);
    if (end != std::string_view::npos) {
      auto head = parseResponseHead(view.substr(0, end + 4));
      if (!head) co_return head.error();
      at_ += end + 4;
      auto framing = bodyFraming(*head);
      if (!framing) co_return framing.error();
      framing_ = *framing;
      left_ = framing_.length;
      // A decoder that has reached done consumes nothing more, so a new body needs a fresh one.
      chunked_ = ChunkedDecoder();
      bodyDone_ = framing_.kind == BodyFraming::Kind::none ||
                  (framing_.kind == BodyFraming::Kind::length && framing_.length == 0);
      keepAlive_ = !head->headerHasToken("Connection", "close") && framing_.kind != BodyFraming::Kind::untilClose;
      co_return head;
    }
    searched = view.size();
    if (view.size() > kMaxResponseHead) co_return Error("HTTP response head is too large");
    if (auto ec = co_await fill()) {
      if (ec == asio::error::eof) co_return Error("connection closed before the HTTP response");
      co_return Error("read HTTP response: " + ec.message());
    }
  }
}

asio::awaitable<IoResult> H1Connection::readBody(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  for (;;) {
    if (bodyDone_) co_return IoResult{asio::error::eof, 0};
    switch (framing_.kind) {
      case BodyFraming::Kind::none:
        bodyDone_ = true;
        break;
      case BodyFraming::Kind::length:
      case BodyFraming::Kind::untilClose: {
        bool counted = framing_.kind == BodyFraming::Kind::length;
        // The limit also caps direct reads, so bytes of the next response stay out of the caller's
        // buffer.
        std::size_t limit = counted ? static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer.size())) : buffer.size();
        std::size_t n = 0;
        error_code ec;
        if (buffered() > 0) {
          n = takeBuffered(buffer, limit);
        } else {
          // Straight into the caller's buffer: bulk downlinks are not copied twice.
          auto r = co_await stream_->readSome(asio::buffer(buffer.data(), limit));
          n = r.bytes;
          ec = r.ec;
        }
        if (counted) left_ -= n;
        if (counted && left_ == 0) bodyDone_ = true;
        if (ec && n == 0) {
          broken_ = true;
          // For a body that runs until the close, eof is the regular end. With a length it means
          // truncation and becomes connection_reset, so eof from readBody tells the caller that
          // the body is whole.
          if (!counted && ec == asio::error::eof) bodyDone_ = true;
          else if (ec == asio::error::eof) ec = asio::error::connection_reset;  // ended short of its length
          co_return IoResult{ec, 0};
        }
        co_return IoResult{{}, n};
      }
      case BodyFraming::Kind::chunked: {
        if (buffered() == 0) {
          if (auto ec = co_await fill()) {
            co_return IoResult{ec == asio::error::eof ? error_code(asio::error::connection_reset) : ec, 0};
          }
        }
        auto step = chunked_.decode({in_.data() + at_, buffered()},
                                    {static_cast<unsigned char*>(buffer.data()), buffer.size()});
        if (!step) {
          broken_ = true;
          co_return IoResult{asio::error::invalid_argument, 0};
        }
        at_ += step->consumed;
        if (chunked_.done()) bodyDone_ = true;
        if (step->produced > 0) co_return IoResult{{}, step->produced};
        // A pass that read nothing but framing goes round again instead of returning 0 bytes
        // without an error.
        break;
      }
    }
  }
}

asio::awaitable<error_code> H1Connection::skipBody() {
  unsigned char sink[4096];
  for (;;) {
    auto r = co_await readBody(asio::buffer(sink));
    if (r.ec == asio::error::eof && bodyDone_) co_return error_code{};
    if (r.ec) co_return r.ec;
  }
}

}  // namespace quillon::core::xhttp
