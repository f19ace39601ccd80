/*
 * Carries plaintext over a transport as sealed records, optionally with a mask over the record
 * headers. A stream starts in one of two ways: after a 1-RTT handshake its first read takes the
 * server's sealed padding, and on 0-RTT it takes the server's random, from which the read key is
 * made; both then go on to records. A write seals a batch and sends it whole before it returns. A
 * read collects bytes in rxBuf_, opens one record into plain_ and hands that out in pieces. Each
 * direction keeps its buffers across suspensions, so it takes one operation at a time.
 */
#include "core/outbound/encryption/encryption_stream.h"

#include <boost/asio/error.hpp>
#include <cstring>

#include "core/outbound/encryption/encryption_error.h"

namespace quillon::core::encryption {
namespace {

// Enough plaintext per write to fill a few records and keep per-call costs down.
constexpr std::size_t kWriteBatch = 32 * kMaxRecordPlaintext;
constexpr std::size_t kReadChunk = 16 * 1024 + 64;

Result<HeaderXor> headerXor(const UnitedKey& key, std::span<const unsigned char, 16> iv, HeaderXor::Direction d) {
  auto ctr = CtrStream::create(key, iv);
  if (!ctr) return ctr.error();
  return HeaderXor(std::move(*ctr), d);
}

}  // namespace

EncryptionStream::EncryptionStream(StreamPtr transport, Session session, bool randomAppearance, crypto::AeadAlg alg)
    : transport_(std::move(transport)), unitedKey_(session.unitedKey), random_(randomAppearance), alg_(alg) {
  // A 0-RTT session has no s2c yet, so rx_ stays empty until readHandshakeTail creates it.
  if (session.c2s) tx_.emplace(std::move(*session.c2s), unitedKey_, alg_);
  if (session.s2c) rx_.emplace(std::move(*session.s2c), unitedKey_, alg_);
}

Result<std::shared_ptr<EncryptionStream>> EncryptionStream::afterOneRtt(StreamPtr transport,
                                                                        const EncryptionClient& client, Session session,
                                                                        const Ticket& ticket, std::size_t serverPadding) {
  // Copied first, because the session is moved into the constructor below.
  const Iv c2sIv = session.c2sXorIv;
  const bool random = client.config().appearance == Appearance::random;
  // The constructor is private, which rules out make_shared.
  auto s = std::shared_ptr<EncryptionStream>(new EncryptionStream(std::move(transport), std::move(session), random,
                                                                  client.aead()));
  s->phase_ = ReadPhase::serverPadding;
  s->serverPadding_ = serverPadding;
  s->ticket_ = ticket;
  if (random) {
    auto tx = headerXor(s->unitedKey_, c2sIv, HeaderXor::Direction::outgoing);
    // The two directions use different IVs under the same key: the relays' IV going out, the
    // ticket coming in.
    auto rx = headerXor(s->unitedKey_, ticket, HeaderXor::Direction::incoming);
    if (!tx) return tx.error();
    if (!rx) return rx.error();
    s->txXor_.emplace(std::move(*tx));
    s->rxXor_.emplace(std::move(*rx));
  }
  return s;
}

Result<std::shared_ptr<EncryptionStream>> EncryptionStream::zeroRtt(StreamPtr transport, EncryptionClientPtr client,
                                                                    Session session, std::vector<unsigned char> prefix,
                                                                    const Ticket& ticket) {
  const Iv c2sIv = session.c2sXorIv;
  const bool random = client->config().appearance == Appearance::random;
  auto s = std::shared_ptr<EncryptionStream>(new EncryptionStream(std::move(transport), std::move(session), random,
                                                                  client->aead()));
  s->phase_ = ReadPhase::serverRandom;
  s->resumed_ = true;
  s->prefix_ = std::move(prefix);
  s->ticket_ = ticket;
  // Holding the client does two jobs: it keeps the ticket store reachable, and as long as it is
  // set it marks the ticket as not yet accepted. The client is read above, before this move.
  s->zeroRttOf_ = std::move(client);
  // Only the outgoing mask can start here; the incoming one needs the server's random as its IV.
  if (random) {
    auto tx = headerXor(s->unitedKey_, c2sIv, HeaderXor::Direction::outgoing);
    if (!tx) return tx.error();
    s->txXor_.emplace(std::move(*tx));
  }
  return s;
}

// ---- writing ---------------------------------------------------------------------------------

asio::awaitable<IoResult> EncryptionStream::writeSome(asio::const_buffer buffer) {
  // After a failed write, part of a record may be on the wire, and nothing sent after it could be
  // read as a record again.
  if (failedWrite_) co_return IoResult{make_error_code(EncryptionErrc::badRecord), 0};
  if (buffer.size() == 0) co_return IoResult{};
  if (rawWrites_) {
    if (!txXor_) co_return co_await transport_->writeSome(buffer);
    // The caller's buffer is const, so the mask is applied to a copy. The mask has then moved on
    // by the whole length, which is why all of it must go out: a partial write would leave the
    // mask ahead of the wire.
    std::vector<unsigned char> out(static_cast<const unsigned char*>(buffer.data()),
                                   static_cast<const unsigned char*>(buffer.data()) + buffer.size());
    txXor_->apply(out);
    auto w = co_await writeAll(*transport_, asio::buffer(out));
    co_return IoResult{w.ec, w.ec ? 0 : buffer.size()};
  }
  // A larger buffer is taken only in part; the returned count tells the caller where to go on.
  const std::size_t n = std::min(buffer.size(), kWriteBatch);
  // One buffer for the life of the stream: a fresh one per write costs page faults.
  std::vector<unsigned char>& out = txBuf_;
  // Puts a waiting 0-RTT prefix in front of the first record. On later writes the prefix is empty
  // and this just clears the last batch while keeping its memory.
  out.assign(prefix_.begin(), prefix_.end());
  prefix_.clear();
  prefix_.shrink_to_fit();
  const std::size_t recordsAt = out.size();
  // Sealing fails only on a broken cipher context; then nothing more goes out.
  if (!tx_->seal(std::span(static_cast<const unsigned char*>(buffer.data()), n), out)) {
    failedWrite_ = true;
    co_return IoResult{make_error_code(EncryptionErrc::badRecord), 0};
  }
  // The mask begins at the first record; the prefix before it goes out as it was built.
  if (txXor_) txXor_->apply(std::span(out).subspan(recordsAt));
  auto w = co_await writeAll(*transport_, asio::buffer(out));
  if (w.ec) {
    failedWrite_ = true;
    co_return IoResult{w.ec, 0};
  }
  // Counts plaintext bytes, although headers and tags made the bytes sent more than that.
  co_return IoResult{{}, n};
}

asio::awaitable<error_code> EncryptionStream::shutdownWrite() {
  // Without any write the handshake prefix is still here, and the server has to get it before the
  // end of the stream.
  if (!prefix_.empty()) {
    std::vector<unsigned char> out = std::move(prefix_);
    prefix_.clear();
    auto w = co_await writeAll(*transport_, asio::buffer(out));
    if (w.ec) co_return w.ec;
  }
  co_return co_await transport_->shutdownWrite();
}

asio::awaitable<error_code> EncryptionStream::switchWritesToRaw() {
  // Every accepted record went out before its write returned; a pending 0-RTT prefix goes now.
  if (!prefix_.empty()) {
    std::vector<unsigned char> out = std::move(prefix_);
    prefix_.clear();
    auto w = co_await writeAll(*transport_, asio::buffer(out));
    if (w.ec) co_return w.ec;
  }
  rawWrites_ = true;
  co_return error_code{};
}

// ---- reading ---------------------------------------------------------------------------------

void EncryptionStream::switchReadsToRaw() { rawReads_ = true; }

asio::awaitable<error_code> EncryptionStream::fill(std::size_t n) {
  // Used bytes are dropped at no cost when nothing is left unread; otherwise they are erased only
  // once they exceed a read chunk, so that the rest is not moved for each record. Both change
  // rxBuf_, so no span into it may be kept across this call.
  if (rxPos_ > 0 && rxPos_ == rxBuf_.size()) {
    rxBuf_.clear();
    rxPos_ = 0;
  } else if (rxPos_ > kReadChunk) {
    rxBuf_.erase(rxBuf_.begin(), rxBuf_.begin() + static_cast<std::ptrdiff_t>(rxPos_));
    rxPos_ = 0;
  }
  while (rxBuf_.size() - rxPos_ < n) {
    const std::size_t have = rxBuf_.size();
    // Asks for more than is needed to save reads: with n = 5 and 3 bytes unread, 2 are missing but
    // there is room for 16448.
    rxBuf_.resize(have + std::max(kReadChunk, n - (have - rxPos_)));
    auto r = co_await transport_->readSome(asio::buffer(rxBuf_.data() + have, rxBuf_.size() - have));
    rxBuf_.resize(have + r.bytes);
    // Header masks run over every byte in arrival order, so they stay in step with the server.
    if (rxXor_) rxXor_->apply(std::span(rxBuf_).subspan(have, r.bytes));
    // An error that arrives together with enough bytes is passed over, so that these bytes are
    // still used.
    if (r.ec && rxBuf_.size() - rxPos_ < n) co_return r.ec;
  }
  co_return error_code{};
}

// A server that does not take a ticket answers with noise that is no record, or ends the
// connection. Either way, before its first good record, the ticket is spent: the next
// connection does a full handshake.
error_code EncryptionStream::ticketFailed(error_code ec) {
  // Needs zeroRttOf_ to be set. That holds in the serverRandom phase, which only zeroRtt sets up,
  // and readRecord checks it first.
  zeroRttOf_->tickets().drop(ticket_);
  zeroRttOf_.reset();
  if (ec == asio::error::operation_aborted) return ec;  // our own close, not the server's answer
  return make_error_code(EncryptionErrc::ticketRefused);
}

asio::awaitable<error_code> EncryptionStream::readHandshakeTail() {
  if (phase_ == ReadPhase::serverPadding) {
    // Sealed zeros; the tag is what counts. Read before the header masks start.
    std::vector<unsigned char> padding(serverPadding_);
    // Reads straight from the transport and exactly this much, so nothing lands in rxBuf_, where
    // fill would run the mask over it.
    auto r = co_await readExactly(*transport_, asio::buffer(padding));
    if (r.ec) co_return r.ec;
    // Needs serverPadding_ to be at least kTagSize, or the subtraction wraps around; finishOneRtt
    // refuses smaller values. 40 sealed bytes give 24 zeros.
    std::vector<unsigned char> zeros(serverPadding_ - kTagSize);
    if (!rx_->aead().open(padding, {}, zeros)) co_return make_error_code(EncryptionErrc::badServerPadding);
  } else {
    // Nothing authenticates these 16 bytes, so noise passes here too and shows only when the first
    // record is read.
    std::array<unsigned char, kServerRandomSize> serverRandom;
    auto r = co_await readExactly(*transport_, asio::buffer(serverRandom));
    if (r.ec) co_return ticketFailed(r.ec);
    auto s2c = CountingAead::create(alg_, serverRandom, unitedKey_);
    if (!s2c) co_return make_error_code(EncryptionErrc::badRecord);
    rx_.emplace(std::move(*s2c), unitedKey_, alg_);
    if (random_) {
      auto rx = headerXor(unitedKey_, serverRandom, HeaderXor::Direction::incoming);
      if (!rx) co_return make_error_code(EncryptionErrc::badRecord);
      rxXor_.emplace(std::move(*rx));
    }
  }
  phase_ = ReadPhase::records;
  co_return error_code{};
}

asio::awaitable<error_code> EncryptionStream::readRecord() {
  for (;;) {
    // Tries what is already buffered before reading, since one transport read can bring several
    // records. The span is made anew on each round because fill may move the buffer.
    const auto step = rx_->open(std::span(rxBuf_).subspan(rxPos_), plain_);
    plainPos_ = 0;
    switch (step.verdict) {
      case RecordOpener::Verdict::opened:
        rxPos_ += step.consumed;
        // The first good record proves that the server took the ticket; from here on a failure no
        // longer drops it.
        zeroRttOf_.reset();
        co_return error_code{};
      case RecordOpener::Verdict::badHeader:
        if (zeroRttOf_) co_return ticketFailed(make_error_code(EncryptionErrc::badRecordHeader));
        co_return make_error_code(EncryptionErrc::badRecordHeader);
      case RecordOpener::Verdict::badRecord:
        co_return make_error_code(EncryptionErrc::badRecord);
      case RecordOpener::Verdict::needMore:
        break;
    }
    if (auto ec = co_await fill(step.wanted)) {
      if (zeroRttOf_) co_return ticketFailed(ec);
      // The end between records is the stream's end; inside one it is a cut.
      if (ec == asio::error::eof && rxPos_ < rxBuf_.size()) ec = make_error_code(EncryptionErrc::truncatedRecord);
      co_return ec;
    }
  }
}

std::size_t EncryptionStream::takePlain(asio::mutable_buffer buffer) {
  const std::size_t n = std::min(buffer.size(), plain_.size() - plainPos_);
  std::memcpy(buffer.data(), plain_.data() + plainPos_, n);
  plainPos_ += n;
  return n;
}

asio::awaitable<IoResult> EncryptionStream::readSome(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  // Comes before the raw check: plaintext opened before the switch to raw must reach the reader
  // first.
  if (plainPos_ < plain_.size()) co_return IoResult{{}, takePlain(buffer)};
  if (rawReads_) {
    if (rxPos_ < rxBuf_.size()) {
      // These bytes came in behind the last record and fill has already run the mask over them, so
      // they are copied as they are. Bytes read directly below still need it.
      const std::size_t n = std::min(buffer.size(), rxBuf_.size() - rxPos_);
      std::memcpy(buffer.data(), rxBuf_.data() + rxPos_, n);
      rxPos_ += n;
      co_return IoResult{{}, n};
    }
    auto r = co_await transport_->readSome(buffer);
    if (rxXor_) rxXor_->apply(std::span(static_cast<unsigned char*>(buffer.data()), r.bytes));
    co_return r;
  }
  if (readError_) co_return IoResult{readError_, 0};
  if (phase_ != ReadPhase::records) {
    if (auto ec = co_await readHandshakeTail()) {
      // Kept so that later reads return the same error instead of starting the handshake tail
      // again from the middle.
      readError_ = ec;
      co_return IoResult{ec, 0};
    }
  }
  if (auto ec = co_await readRecord()) {
    readError_ = ec;
    co_return IoResult{ec, 0};
  }
  co_return IoResult{{}, takePlain(buffer)};
}

}  // namespace quillon::core::encryption
