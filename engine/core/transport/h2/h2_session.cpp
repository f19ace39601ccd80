/*
 * Runs one HTTP/2 client connection that many request streams share, with nghttp2 doing the
 * framing. Bytes from the transport go through readLoop into nghttp2, whose callbacks store them
 * in the StreamState that read and response wait on. In the other direction write fills a stream's
 * queue, pullBody hands it to nghttp2, and writePump serializes the frames and sends them. Code
 * that gives nghttp2 something to send then calls kickPump, the one place that wakes a sleeping
 * pump. run comes before the other calls; mu_ covers the nghttp2 session and the stream states,
 * and is released across each co_await.
 */
#include "core/transport/h2/h2_session.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <charconv>
#include <cstring>
#include <optional>

#include "core/transport/h2/wait_until.h"

namespace quillon::core::h2 {

namespace {

// Large windows keep a bulk transfer from stalling on WINDOW_UPDATE round trips; the data
// is acknowledged only as the reader consumes it, so a slow reader still holds the peer back.
constexpr std::int32_t kStreamWindow = 4 * 1024 * 1024;
// Four streams with full, unread windows use this up (4 x 4 MiB); after that the peer can send no
// DATA on any stream until a reader consumes some.
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// What a writer may queue on one stream before it waits for nghttp2 to take it.
constexpr std::size_t kStreamSendBuffer = 256 * 1024;
// How much the pump serializes before it writes to the transport.
constexpr std::size_t kPumpChunk = 128 * 1024;

Session& sessionOf(void* user) { return *static_cast<Session*>(user); }

int onHeaderCallback(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                     const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  sessionOf(user).onHeader(frame->hd.stream_id, {reinterpret_cast<const char*>(name), nameLen},
                           {reinterpret_cast<const char*>(value), valueLen}, frame->headers.cat);
  return 0;
}

int onFrameRecvCallback(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  sessionOf(user).onFrame(*frame);
  return 0;
}

int onDataChunkCallback(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                        void* user) {
  sessionOf(user).onData(id, data, len);
  return 0;
}

int onStreamCloseCallback(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  sessionOf(user).onStreamClose(id, code);
  return 0;
}

// source->ptr is the raw pointer that open() put in the data provider, so the StreamState has to
// outlive nghttp2's use of it; streams_ and later retired_ hold it for that long.
ssize_t readBodyCallback(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                         nghttp2_data_source* source, void* user) {
  return sessionOf(user).pullBody(*static_cast<StreamState*>(source->ptr), buf, length, flags);
}

// The result only points into name and value, so both must live until nghttp2_submit_request has
// copied them; a temporary string would dangle.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Moves the read position and erases the front only now and then, so small reads don't shift the
// whole buffer each time. With 200 KiB stored, that happens once head passes 100 KiB; with 100 KiB
// stored, head has to pass 64 KiB. n must not exceed size().
void ByteQueue::drop(std::size_t n) {
  head += n;
  if (head == bytes.size()) {
    clear();
  } else if (head > 64 * 1024 && head > bytes.size() / 2) {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

Session::Session(boost::asio::any_io_executor executor, StreamPtr transport)
    : executor_(std::move(executor)), transport_(std::move(transport)) {}

// Both coroutines hold a shared_ptr to the session, so this runs after they have ended. nghttp2
// goes first, while streams_ and retired_ still hold the states it points to.
Session::~Session() {
  if (session_) nghttp2_session_del(session_);
}

Status Session::run(CancelScopePtr scope) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return Error("http2: out of memory");
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeaderCallback);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecvCallback);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunkCallback);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamCloseCallback);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return Error("http2: out of memory");
  }
  // With automatic updates off, received bytes count against the windows until giveBack or onData
  // calls nghttp2_session_consume.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Until the server's SETTINGS say how many streams it takes, one goes out: a server that
  // allows few refuses the streams beyond, and a refused stream would fail its proxied
  // connection. nghttp2 queues the rest and sends them once the real limit is known.
  nghttp2_option_set_peer_max_concurrent_streams(option, 1);
  // nghttp2 copies the callbacks and the options, so both objects can go before rv is even
  // checked.
  int rv = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return Error("http2: cannot create the session");

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  // SETTINGS can only change the windows of streams; the connection's starts at 65535 bytes and
  // has to be raised on stream 0 by its own call.
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0)
    return Error("http2: cannot submit the settings");

  std::weak_ptr<Session> weak = weak_from_this();
  auto registration = scope->onCancel([weak] {
    if (auto self = weak.lock()) self->abort();
  });
  {
    std::lock_guard hold(mu_);
    cancel_ = std::move(registration);
  }
  asio::co_spawn(executor_, readLoop(shared_from_this()), asio::detached);
  asio::co_spawn(executor_, writePump(shared_from_this()), asio::detached);
  return okStatus();
}

// A snapshot only: the answer can change once mu_ is released, so open() checks the same
// conditions again.
bool Session::usable() const {
  std::lock_guard hold(mu_);
  return !dead_ && !goaway_ && nghttp2_session_check_request_allowed(session_) != 0;
}

std::size_t Session::openStreams() const {
  std::lock_guard hold(mu_);
  return streams_.size();
}

Result<StreamStatePtr> Session::open(const Request& request) {
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path";
  std::vector<nghttp2_nv> nva;
  nva.reserve(4 + request.headers.size());
  nva.push_back(header(kMethod, request.method));
  nva.push_back(header(kScheme, request.scheme));
  if (!request.authority.empty()) nva.push_back(header(kAuthority, request.authority));
  nva.push_back(header(kPath, request.path));
  for (const auto& [name, value] : request.headers) nva.push_back(header(name, value));

  auto st = std::make_shared<StreamState>();
  std::lock_guard hold(mu_);
  if (dead_ || goaway_ || nghttp2_session_check_request_allowed(session_) == 0)
    return Error("http2: the connection takes no more requests");
  nghttp2_data_provider body{};
  body.source.ptr = st.get();
  body.read_callback = readBodyCallback;
  // Without a body provider nghttp2 puts END_STREAM on the HEADERS frame; localEnded records that,
  // and a later write() gets shut_down.
  std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), request.endStream ? nullptr : &body, st.get());
  if (id < 0) return Error("http2: cannot open a stream");
  st->id = id;
  st->localEnded = request.endStream;
  streams_[id] = st;
  kickPump();
  return st;
}

// goaway_ stops new streams and failAll ends the current ones before GOAWAY is queued. The pump
// writes it, finds that nghttp2 wants neither to read nor to write, and closes the transport.
void Session::close() {
  std::lock_guard hold(mu_);
  if (dead_ || !session_) return;
  goaway_ = true;
  failAll(asio::error::operation_aborted);
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  kickPump();
}

// Unlike close(), this sets dead_, so the pump serializes nothing further and leaves its loop at
// the next check.
void Session::abort() {
  {
    std::lock_guard hold(mu_);
    failAll(asio::error::operation_aborted);
    dead_ = true;
    kickPump();
  }
  transport_->close();
}

asio::awaitable<Status> Session::peerReady() {
  for (;;) {
    {
      std::lock_guard hold(mu_);
      if (peerSettings_) co_return okStatus();
      if (dead_ || goaway_) co_return Error("http2: the connection ended before the server's settings");
    }
    co_await boost::asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          Waiter w = Waiter::of(std::move(handler));
          {
            std::lock_guard hold(mu_);
            // Checked again under the lock that guards readyWaiters_: if SETTINGS arrived after
            // the check above, no later wake-up might come for this handler.
            if (!peerSettings_ && !dead_ && !goaway_) {
              readyWaiters_.push_back(std::move(w));
              return;
            }
          }
          std::move(w).resume();
        },
        asio::use_awaitable);
  }
}

void Session::wakeReadyWaiters() {
  for (auto& w : readyWaiters_) std::move(w).resume();
  readyWaiters_.clear();
}

// Delivers what is buffered before it reports an ending, so data received ahead of a reset or
// END_STREAM is not lost; only the caller's own reset() comes first. A wake-up may have another
// cause, so the loop checks everything again.
asio::awaitable<IoResult> Session::read(StreamStatePtr st, asio::mutable_buffer buffer) {
  for (;;) {
    std::optional<IoResult> out;
    {
      std::lock_guard hold(mu_);
      if (st->closedByUser) {
        out = IoResult{asio::error::operation_aborted, 0};
      } else if (st->in.size() > 0) {
        std::size_t n = std::min(buffer.size(), st->in.size());
        std::memcpy(buffer.data(), st->in.data(), n);
        st->in.drop(n);
        giveBack(*st, n);
        out = IoResult{{}, n};
      } else if (st->remoteEnded) {
        out = IoResult{asio::error::eof, 0};
      } else if (st->failure) {
        out = IoResult{st->failure, 0};
      } else if (st->sessionClosed) {
        out = IoResult{asio::error::connection_reset, 0};
      } else if (buffer.size() == 0) {
        out = IoResult{{}, 0};
      }
    }
    if (out) co_return *out;
    co_await waitUntil(mu_, st->reader, [&st] {
      return st->closedByUser || st->in.size() > 0 || st->remoteEnded || bool(st->failure) || st->sessionClosed;
    });
  }
}

asio::awaitable<IoResult> Session::write(StreamStatePtr st, asio::const_buffer buffer) {
  for (;;) {
    std::optional<IoResult> out;
    {
      std::lock_guard hold(mu_);
      if (st->closedByUser) {
        out = IoResult{asio::error::operation_aborted, 0};
      } else if (st->failure) {
        out = IoResult{st->failure, 0};
      } else if (st->sessionClosed) {
        out = IoResult{asio::error::broken_pipe, 0};
      } else if (st->localEnded) {
        out = IoResult{asio::error::shut_down, 0};
      } else if (buffer.size() == 0) {
        out = IoResult{{}, 0};
      } else if (st->out.size() < kStreamSendBuffer) {
        // Takes what fits and reports that count: with 200 KiB queued, a 100 KiB buffer gives up
        // 56 KiB and the caller has to offer the rest again.
        std::size_t n = std::min(buffer.size(), kStreamSendBuffer - st->out.size());
        st->out.append(static_cast<const unsigned char*>(buffer.data()), n);
        // nghttp2 stops asking for a body once pullBody has returned DEFERRED; without the resume
        // these bytes would stay in the queue.
        if (st->deferred) {
          st->deferred = false;
          nghttp2_session_resume_data(session_, st->id);
        }
        kickPump();
        out = IoResult{{}, n};
      }
    }
    if (out) co_return *out;
    co_await waitUntil(mu_, st->writer, [&st] {
      return st->closedByUser || bool(st->failure) || st->sessionClosed || st->out.size() < kStreamSendBuffer;
    });
  }
}

// Only marks the end: queued bytes still go out, and pullBody sets END_STREAM with the last of
// them. A deferred stream has to be resumed even with nothing queued, or that END_STREAM would not
// be sent.
void Session::endWrite(const StreamStatePtr& st) {
  std::lock_guard hold(mu_);
  if (st->closedByUser || st->sessionClosed || st->localEnded) return;
  st->localEnded = true;
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(session_, st->id);
  }
  kickPump();
}

// Unread bytes are credited back before they are dropped, or the connection window would shrink
// for good by that much. The entry stays in streams_ until onStreamClose, and DATA that still
// arrives is credited straight away by onData because closedByUser is set.
void Session::reset(const StreamStatePtr& st) {
  std::lock_guard hold(mu_);
  if (st->closedByUser) return;
  st->closedByUser = true;
  giveBack(*st, st->in.size());
  st->in.clear();
  st->out.clear();
  if (!st->sessionClosed && !dead_) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    kickPump();
  }
  wake(*st);
}

// A head that has arrived is returned even if the stream has failed since. Otherwise the failure
// code picks the message; connection_refused is what onStreamClose stores for REFUSED_STREAM.
asio::awaitable<Result<ResponseHead>> Session::response(StreamStatePtr st) {
  for (;;) {
    std::optional<Result<ResponseHead>> out;
    {
      std::lock_guard hold(mu_);
      if (st->headReady) out = st->head;
      else if (st->closedByUser) out = Error("http2: the stream was closed");
      else if (st->failure == asio::error::connection_refused) out = Error("http2: the server refused the stream");
      else if (st->failure == asio::error::connection_reset) out = Error("http2: the server reset the stream");
      else if (st->failure) out = Error("http2: the connection ended before the response");
      else if (st->remoteEnded || st->sessionClosed) out = Error("http2: the stream ended without a response");
    }
    if (out) co_return std::move(*out);
    co_await waitUntil(mu_, st->response, [&st] {
      return st->headReady || st->closedByUser || bool(st->failure) || st->remoteEnded || st->sessionClosed;
    });
  }
}

ssize_t Session::pullBody(StreamState& st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  std::size_t n = std::min(length, st.out.size());
  if (n > 0) {
    std::memcpy(buf, st.out.data(), n);
    st.out.drop(n);
    Waiter writer = std::move(st.writer);
    std::move(writer).resume();
  }
  // END_STREAM goes on the frame with the last bytes, or on an empty one if endWrite() came after
  // the queue ran dry.
  if (st.out.size() == 0 && st.localEnded) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // Nothing to send yet: nghttp2 leaves the stream alone until write() or endWrite() sees deferred
  // and resumes it.
  if (n == 0) {
    st.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// Once the head is complete, later fields are trailers. A :status that does not begin with a
// number is stored as 0.
void Session::onHeader(std::int32_t id, std::string_view name, std::string_view value, std::uint8_t) {
  StreamState* st = find(id);
  if (!st) return;
  if (st->headReady) {
    st->trailers.emplace_back(name, value);
  } else if (name == ":status") {
    int status = 0;
    std::from_chars(value.data(), value.data() + value.size(), status);
    st->head.status = status;
  } else {
    st->head.headers.emplace_back(name, value);
  }
}

void Session::onFrame(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_GOAWAY) {
    goaway_ = true;
    wakeReadyWaiters();
    return;
  }
  // An ACK only answers our own SETTINGS and says nothing about the server's limits.
  if (frame.hd.type == NGHTTP2_SETTINGS && !(frame.hd.flags & NGHTTP2_FLAG_ACK)) {
    peerSettings_ = true;
    wakeReadyWaiters();
    return;
  }
  if (frame.hd.type != NGHTTP2_HEADERS && frame.hd.type != NGHTTP2_DATA) return;
  StreamState* st = find(frame.hd.stream_id);
  if (!st) return;
  // For 103 then 200, the first HEADERS frame clears head and leaves headReady false, so the
  // fields of the second are collected afresh and complete it.
  if (frame.hd.type == NGHTTP2_HEADERS && !st->headReady) {
    // An informational response (100 Continue) is followed by the real one.
    if (st->head.status >= 100 && st->head.status < 200) st->head = ResponseHead{};
    else st->headReady = true;
  }
  if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) st->remoteEnded = true;
  wake(*st);
}

void Session::onData(std::int32_t id, const std::uint8_t* data, std::size_t len) {
  StreamState* st = find(id);
  if (!st || st->closedByUser) {
    // Nobody will read it: give the window back at once.
    nghttp2_session_consume(session_, id, len);
    return;
  }
  st->in.append(data, len);
  Waiter reader = std::move(st->reader);
  std::move(reader).resume();
}

void Session::onStreamClose(std::int32_t id, std::uint32_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Keeps the state alive past the erase, since wake() still uses it and the map may hold the last
  // reference.
  StreamStatePtr st = it->second;
  streams_.erase(it);
  st->sessionClosed = true;
  // A stream that closes before the server's END_STREAM counts as failed, so a truncated body
  // isn't taken for a complete one.
  if (!st->remoteEnded && !st->failure)
    st->failure = code == NGHTTP2_REFUSED_STREAM ? asio::error::connection_refused : asio::error::connection_reset;
  wake(*st);
}

asio::awaitable<void> Session::readLoop(std::shared_ptr<Session> self) {
  std::vector<unsigned char> buf(64 * 1024);
  error_code why;
  for (;;) {
    auto r = co_await transport_->readSome(asio::buffer(buf));
    // Bytes that come together with an error are parsed first. The callbacks run inside
    // nghttp2_session_mem_recv with mu_ held, and the kick afterwards lets the pump send what
    // parsing queued, such as a PING reply.
    if (r.bytes > 0) {
      std::lock_guard hold(mu_);
      if (dead_) break;
      if (nghttp2_session_mem_recv(session_, buf.data(), r.bytes) < 0) {
        why = asio::error::connection_aborted;
        break;
      }
      kickPump();
    }
    if (r.ec) {
      // The transport's eof is no clean end for the streams, so it becomes a reset and readers
      // cannot mistake it for END_STREAM.
      why = r.ec == asio::error::eof ? error_code(asio::error::connection_reset) : r.ec;
      break;
    }
  }
  {
    std::lock_guard hold(mu_);
    failAll(why);
    dead_ = true;
    kickPump();
  }
  transport_->close();
}

asio::awaitable<void> Session::writePump(std::shared_ptr<Session> self) {
  std::vector<unsigned char> out;
  out.reserve(kPumpChunk + 16 * 1024);
  for (;;) {
    out.clear();
    bool finished = false;
    {
      std::lock_guard hold(mu_);
      // Size is checked before each frame, so a batch may run past kPumpChunk. The bytes behind p
      // hold only until the next nghttp2_session_mem_send, hence the copy.
      while (!dead_ && out.size() < kPumpChunk) {
        const std::uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &p);
        if (n < 0) {
          failAll(asio::error::connection_aborted);
          dead_ = true;
        }
        if (n <= 0) break;
        out.insert(out.end(), p, p + n);
      }
      // If nghttp2 failed after some frames were collected, out is not empty: they are written
      // first and the next round ends the loop.
      if (out.empty())
        finished = dead_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_));
    }
    if (finished) break;
    if (out.empty()) {
      // The exchange uses up the kick. One made while the pump was busy is still set here, so the
      // pump goes round again without sleeping.
      co_await waitUntil(mu_, pump_, [this] { return std::exchange(pumpKicked_, false) || dead_; });
      continue;
    }
    auto w = co_await writeAll(*transport_, asio::buffer(out));
    if (w.ec) {
      std::lock_guard hold(mu_);
      failAll(w.ec);
      dead_ = true;
      break;
    }
  }
  transport_->close();
}

void Session::kickPump() {
  pumpKicked_ = true;
  Waiter w = std::move(pump_);
  std::move(w).resume();
}

// Callers hold mu_ and set goaway_ or dead_ in the same locked section, so a woken peerReady()
// sees the connection as ended. A failure already recorded on a stream is kept.
void Session::failAll(error_code why) {
  if (!why) why = asio::error::connection_reset;
  wakeReadyWaiters();
  for (auto& [id, st] : streams_) {
    st->sessionClosed = true;
    if (!st->failure) st->failure = why;
    wake(*st);
    // nghttp2 may still hold the stream's body source until the session goes.
    retired_.push_back(std::move(st));
  }
  streams_.clear();
}

// The slots are emptied before anything resumes, so a coroutine can park in its slot again.
void Session::wake(StreamState& st) {
  Waiter reader = std::move(st.reader), writer = std::move(st.writer), response = std::move(st.response);
  std::move(reader).resume();
  std::move(writer).resume();
  std::move(response).resume();
}

void Session::giveBack(StreamState& st, std::size_t n) {
  // Credits the connection window, and the stream's while nghttp2 still knows it; the pump
  // sends the WINDOW_UPDATE when nghttp2 finds enough consumed.
  if (n == 0 || dead_) return;
  nghttp2_session_consume(session_, st.id, n);
  // nghttp2 holds back small credits, so the pump is woken only when there is something to write.
  if (nghttp2_session_want_write(session_)) kickPump();
}

StreamState* Session::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

}  // namespace quillon::core::h2
