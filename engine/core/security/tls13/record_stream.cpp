/*
 * Turns a byte transport into TLS 1.3 records and back, first for the handshake and then for
 * application data. Inbound bytes collect in in_, where readRecord opens one record at a time and
 * leaves the rest as ciphertext. Outbound content is framed and sealed into out_, and flush hands
 * it to the transport in one go. Each direction has its own secret, IV and sequence number, and
 * installing keys restarts the count. Once a direction is switched to raw, its bytes pass through
 * without record processing.
 */
#include "core/security/tls13/record_stream.h"

#include <algorithm>
#include <cstring>

#include "core/security/tls13/messages.h"
#include "core/security/tls13/tls13_constants.h"
#include "core/security/tls13/tls13_error.h"

namespace quillon::core::tls13 {

namespace {

// The largest record the peer may send, header included. fill() keeps this much room free behind
// the received bytes whenever it has to read on.
constexpr std::size_t kMaxRecord = kRecordHeaderSize + kMaxCiphertext;
// Room for a few records: reads from the transport are large, compaction is rare.
constexpr std::size_t kInBufferSize = 4 * kMaxRecord;
// One writeSome seals at most this much into full-size records sent in one transport write.
constexpr std::size_t kMaxWriteBatch = 16 * kMaxPlaintext;
// What sealing adds to a chunk: the header, the inner content type byte and the AEAD tag.
constexpr std::size_t kSealOverhead = kRecordHeaderSize + 1 + crypto::kAeadTagSize;
// AES-GCM's confidentiality margin (RFC 8446 §5.5) allows about 2^24.5 records per key; the
// writer changes keys well before.
constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 24;

void putHeader(unsigned char* p, std::uint8_t type, std::uint16_t version, std::size_t length) {
  p[0] = type;
  p[1] = static_cast<unsigned char>(version >> 8);
  p[2] = static_cast<unsigned char>(version);
  p[3] = static_cast<unsigned char>(length >> 8);
  p[4] = static_cast<unsigned char>(length);
}

}  // namespace

// The sequence number is XORed big-endian into the last eight IV bytes, so each record under a key
// gets a different nonce. Sequence 1 changes only n[11]; sequence 256 changes only n[10].
std::array<unsigned char, 12> RecordStream::Direction::nonce() const {
  std::array<unsigned char, 12> n = iv;
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<unsigned char>(sequence >> (8 * i));
  return n;
}

RecordStream::RecordStream(StreamPtr transport) : transport_(std::move(transport)), in_(kInBufferSize) {}

// Everything that can fail runs before any member changes, so an error leaves the old keys
// working. The stream keeps the address of `suite`, which must therefore outlive it.
Status RecordStream::setReadKeys(const CipherSuite& suite, std::span<const unsigned char> secret) {
  auto keys = trafficKeys(suite, secret);
  if (!keys) return keys.error();
  auto opener = crypto::AeadOpener::create(suite.aead, keys->key);
  if (!opener) return opener.error();
  opener_.emplace(std::move(*opener));
  read_.suite = &suite;
  read_.secret.assign(secret.begin(), secret.end());
  std::copy(keys->iv.begin(), keys->iv.end(), read_.iv.begin());
  // The peer also counts from zero under a new key; an old count would give the wrong nonce for
  // its first record.
  read_.sequence = 0;
  return okStatus();
}

Status RecordStream::setWriteKeys(const CipherSuite& suite, std::span<const unsigned char> secret) {
  auto keys = trafficKeys(suite, secret);
  if (!keys) return keys.error();
  auto sealer = crypto::AeadSealer::create(suite.aead, keys->key);
  if (!sealer) return sealer.error();
  sealer_.emplace(std::move(*sealer));
  write_.suite = &suite;
  write_.secret.assign(secret.begin(), secret.end());
  std::copy(keys->iv.begin(), keys->iv.end(), write_.iv.begin());
  write_.sequence = 0;
  return okStatus();
}

// Only called once the plaintext of the previous record is read: moving the undecrypted bytes
// to the front may overwrite it.
asio::awaitable<error_code> RecordStream::fill(std::size_t bytes) {
  while (inEnd_ - inBegin_ < bytes) {
    // With inBegin_ at 0 and less than kMaxRecord free, more than three full records are buffered,
    // so the loop has already ended. A read into an empty space therefore cannot happen.
    if (inBegin_ > 0 && in_.size() - inEnd_ < kMaxRecord) {
      std::memmove(in_.data(), in_.data() + inBegin_, inEnd_ - inBegin_);
      inEnd_ -= inBegin_;
      inBegin_ = 0;
      plainPos_ = plainEnd_ = 0;
    }
    auto r = co_await transport_->readSome(asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_));
    inEnd_ += r.bytes;
    // An error that arrives together with enough bytes is dropped here; the next read from the
    // transport has to report it again.
    if (r.ec && inEnd_ - inBegin_ < bytes) co_return r.ec;
  }
  co_return error_code{};
}

asio::awaitable<std::pair<error_code, RecordStream::Record>> RecordStream::readRecord(std::span<unsigned char> into) {
  auto ec = co_await fill(kRecordHeaderSize);
  if (ec) {
    // An end in the middle of a record is a truncation, not an end.
    if (ec == asio::error::eof && inEnd_ != inBegin_) ec = TlsErrc::decodeError;
    co_return std::pair{ec, Record{}};
  }
  // The header is copied out because the second fill may move the buffer. Pointers into in_ are
  // taken only after that call.
  RecordHeader header = readRecordHeader(std::span<const unsigned char, 5>(in_.data() + inBegin_, 5));
  if (auto bad = checkRecordHeader(header, opener_.has_value())) co_return std::pair{bad, Record{}};
  ec = co_await fill(kRecordHeaderSize + header.length);
  if (ec) {
    if (ec == asio::error::eof) ec = TlsErrc::decodeError;
    co_return std::pair{ec, Record{}};
  }
  unsigned char* record = in_.data() + inBegin_;
  unsigned char* body = record + kRecordHeaderSize;
  // The record counts as consumed before it is opened. Its plaintext then lies in front of
  // inBegin_, apart from the ciphertext still to come.
  inBegin_ += kRecordHeaderSize + header.length;
  // Other outer types are handed on as received and do not advance the read sequence, so a
  // change_cipher_spec between protected records leaves the nonces in step.
  if (header.type != kContentApplicationData)
    co_return std::pair{error_code{}, Record{header.type, std::span(body, header.length)}};

  // This still counts the inner type byte and the padding. Content of 1000 bytes without padding
  // opens to 1001, so a caller's buffer of exactly 1000 is passed over and the record is opened in
  // place.
  const std::size_t opened = header.length - crypto::kAeadTagSize;
  unsigned char* plain = into.size() >= opened ? into.data() : body;
  auto nonce = read_.nonce();
  if (!opener_->open(nonce, std::span(record, kRecordHeaderSize), std::span(body, header.length),
                     std::span(plain, opened)))
    co_return std::pair{error_code(TlsErrc::badRecordMac), Record{}};
  ++read_.sequence;
  auto inner = parseInnerPlaintext(std::span(plain, opened));
  if (!inner) co_return std::pair{error_code(TlsErrc::unexpectedMessage), Record{}};
  if (inner->length > kMaxPlaintext) co_return std::pair{error_code(TlsErrc::recordOverflow), Record{}};
  co_return std::pair{error_code{}, Record{inner->type, std::span(plain, inner->length)}};
}

// Callers must have grown out_ beforehand, as nothing here checks the room. The header goes in
// first because it is authenticated as additional data, and the sequence advances only after a
// successful seal.
Status RecordStream::sealRecord(std::uint8_t type, std::span<const unsigned char> content) {
  const std::size_t sealedLength = content.size() + 1 + crypto::kAeadTagSize;
  unsigned char* p = out_.data() + outLen_;
  putHeader(p, kContentApplicationData, kTls12, sealedLength);
  auto nonce = write_.nonce();
  auto s = sealer_->sealWithTrailer(nonce, std::span(p, kRecordHeaderSize), content, type,
                                    std::span(p + kRecordHeaderSize, sealedLength));
  if (!s) return s;
  ++write_.sequence;
  outLen_ += kRecordHeaderSize + sealedLength;
  return okStatus();
}

Status RecordStream::queueRecords(std::uint8_t type, std::span<const unsigned char> content, std::uint16_t version) {
  const bool sealed = sealer_.has_value() && type != kContentChangeCipherSpec;
  // Rounds up, with at least one record: 20000 bytes become two records, of 16384 and 3616 bytes,
  // and empty content still produces one empty record. The do-while below matches this count.
  const std::size_t records = std::max<std::size_t>(1, (content.size() + kMaxPlaintext - 1) / kMaxPlaintext);
  // Counts the sealing overhead for plaintext records too, which overestimates them but keeps one
  // formula.
  const std::size_t need = outLen_ + content.size() + records * kSealOverhead;
  if (out_.size() < need) out_.resize(need);
  std::size_t offset = 0;
  do {
    std::size_t n = std::min(kMaxPlaintext, content.size() - offset);
    auto chunk = content.subspan(offset, n);
    if (sealed) {
      if (auto s = sealRecord(type, chunk); !s) return s;
    } else {
      putHeader(out_.data() + outLen_, type, version, n);
      std::memcpy(out_.data() + outLen_ + kRecordHeaderSize, chunk.data(), n);
      outLen_ += kRecordHeaderSize + n;
    }
    offset += n;
  } while (offset < content.size());
  return okStatus();
}

asio::awaitable<error_code> RecordStream::flush() {
  std::size_t n = outLen_;
  // Cleared before the write, so a failed flush is not repeated. Nothing may be queued until the
  // write finishes, since it still reads from out_.
  outLen_ = 0;
  if (n == 0) co_return error_code{};
  auto w = co_await writeAll(*transport_, asio::buffer(out_.data(), n));
  co_return w.ec;
}

error_code RecordStream::rotateReadKeys() {
  auto next = nextTrafficSecret(*read_.suite, read_.secret);
  if (!next) return TlsErrc::keyUpdateFailed;
  if (!setReadKeys(*read_.suite, *next)) return TlsErrc::keyUpdateFailed;
  return {};
}

error_code RecordStream::handlePostHandshake(std::span<const unsigned char> content) {
  handshake_.append(content);
  // One record may carry several messages, and an incomplete one stays in the assembler until a
  // later record finishes it.
  while (auto message = handshake_.next()) {
    switch (message->type) {
      case kNewSessionTicket:
        break;  // no resumption: tickets are of no use
      case kKeyUpdate: {
        auto requested = parseKeyUpdate(message->body);
        if (!requested) return TlsErrc::decodeError;
        // The next record is under the new key: nothing may follow in this one.
        if (handshake_.partial()) return TlsErrc::unexpectedMessage;
        if (auto e = rotateReadKeys()) return e;
        // Answered before the next record we send (RFC 8446 §4.6.3), never once raw.
        if (*requested && !rawWrites_) keyUpdateDue_ = true;
        break;
      }
      default:
        return TlsErrc::unexpectedMessage;
    }
  }
  if (handshake_.failed()) return TlsErrc::decodeError;
  return {};
}

asio::awaitable<IoResult> RecordStream::readSome(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  for (;;) {
    // Leftover plaintext comes before the raw branch, so a switch to raw loses no bytes already
    // decrypted. Past this point it is used up, which fill() relies on.
    if (plainPos_ < plainEnd_) {
      std::size_t n = std::min(buffer.size(), plainEnd_ - plainPos_);
      std::memcpy(buffer.data(), in_.data() + plainPos_, n);
      plainPos_ += n;
      co_return IoResult{{}, n};
    }
    if (rawReads_) {
      if (inBegin_ < inEnd_) {
        std::size_t n = std::min(buffer.size(), inEnd_ - inBegin_);
        std::memcpy(buffer.data(), in_.data() + inBegin_, n);
        inBegin_ += n;
        co_return IoResult{{}, n};
      }
      co_return co_await transport_->readSome(buffer);
    }
    // Checked after the raw branch, so a stored close_notify or failure ends only the reading of
    // records.
    if (readError_) co_return IoResult{readError_, 0};
    std::span<unsigned char> into(static_cast<unsigned char*>(buffer.data()), buffer.size());
    auto [ec, record] = co_await readRecord(into);
    if (!ec) {
      switch (record.type) {
        case kContentApplicationData:
          // Empty ones (REALITY pads its traffic with them) simply bring nothing.
          if (record.content.data() == into.data()) {
            if (!record.content.empty()) co_return IoResult{{}, record.content.size()};
            break;
          }
          // The record was opened in place, so its content is remembered as offsets into in_ and
          // the next turn of the loop copies it out.
          plainPos_ = static_cast<std::size_t>(record.content.data() - in_.data());
          plainEnd_ = plainPos_ + record.content.size();
          break;
        case kContentHandshake:
          ec = handlePostHandshake(record.content);
          break;
        case kContentAlert:
          if (record.content.size() != 2)
            ec = TlsErrc::decodeError;
          else if (record.content[1] == kAlertCloseNotify)
            ec = asio::error::eof;
          else
            ec = peerAlertError(record.content[1]);
          break;
        default:
          ec = TlsErrc::unexpectedMessage;
          break;
      }
    }
    if (ec) {
      readError_ = ec;
      co_return IoResult{ec, 0};
    }
  }
}

asio::awaitable<IoResult> RecordStream::writeSome(asio::const_buffer buffer) {
  if (rawWrites_) co_return co_await transport_->writeSome(buffer);
  if (writeClosed_) co_return IoResult{asio::error::shut_down, 0};
  if (writeError_) co_return IoResult{writeError_, 0};
  if (!sealer_) co_return IoResult{asio::error::not_connected, 0};
  if (buffer.size() == 0) co_return IoResult{};
  // Larger buffers are accepted only in part, at most 16 full records (262144 bytes), and the
  // caller sends the rest with further calls.
  const std::size_t n = std::min(buffer.size(), kMaxWriteBatch);
  const std::size_t records = (n + kMaxPlaintext - 1) / kMaxPlaintext;
  const std::size_t need = n + (records + 1) * kSealOverhead + 8;
  if (out_.size() < need) out_.resize(std::max(need, kMaxWriteBatch + 17 * kSealOverhead + 8));
  // Starts out_ afresh and drops anything still queued, so handshake records must be flushed
  // before the first write.
  outLen_ = 0;
  // The count is checked once per batch, so a key may seal up to 15 data records past 2^24, far
  // below the limit, besides the KeyUpdate itself.
  if (keyUpdateDue_ || write_.sequence >= kRecordsPerKey) {
    static const unsigned char update[5] = {kKeyUpdate, 0, 0, 1, 0};  // update_not_requested
    auto next = nextTrafficSecret(*write_.suite, write_.secret);
    // The order matters: the KeyUpdate is sealed under the old key, and only then does the new one
    // take over for the data behind it in the same batch.
    if (!next || !sealRecord(kContentHandshake, update) || !setWriteKeys(*write_.suite, *next)) {
      writeError_ = TlsErrc::keyUpdateFailed;
      co_return IoResult{writeError_, 0};
    }
    keyUpdateDue_ = false;
  }
  const auto* data = static_cast<const unsigned char*>(buffer.data());
  for (std::size_t offset = 0; offset < n; offset += kMaxPlaintext) {
    if (!sealRecord(kContentApplicationData, std::span(data + offset, std::min(kMaxPlaintext, n - offset)))) {
      writeError_ = TlsErrc::badRecordMac;
      co_return IoResult{writeError_, 0};
    }
  }
  auto ec = co_await flush();
  if (ec) {
    // Kept for good: the sequence has moved on and the peer may have received part of the batch,
    // so later writes cannot continue from here.
    writeError_ = ec;
    co_return IoResult{ec, 0};
  }
  co_return IoResult{{}, n};
}

asio::awaitable<error_code> RecordStream::shutdownWrite() {
  if (rawWrites_) co_return co_await transport_->shutdownWrite();
  if (writeClosed_) co_return error_code{};
  // Set before sending, so a second call does nothing and writeSome refuses data after the
  // close_notify, even if sending it fails.
  writeClosed_ = true;
  if (!sealer_ || writeError_) co_return writeError_;
  static const unsigned char closeNotify[2] = {1, kAlertCloseNotify};
  if (out_.size() < 64) out_.resize(64);
  outLen_ = 0;
  if (!sealRecord(kContentAlert, closeNotify)) co_return error_code(TlsErrc::badRecordMac);
  co_return co_await flush();
}

void RecordStream::close() { transport_->close(); }

void RecordStream::abort(error_code reason) { transport_->abort(reason); }

asio::awaitable<error_code> RecordStream::switchWritesToRaw() {
  // Every writeSome has sent its records before it returned: nothing is left to send.
  rawWrites_ = true;
  keyUpdateDue_ = false;
  co_return error_code{};
}

// Takes effect at the next readSome. Bytes already received but not decrypted are then returned as
// they are.
void RecordStream::switchReadsToRaw() { rawReads_ = true; }

}  // namespace quillon::core::tls13
