#pragma once
// The shared state of one HTTP/2 connection: the nghttp2 session, the state of every request
// stream on it, and the two coroutines that move bytes between the session and the transport.
// One mutex guards all of it, because request streams of different proxied connections use the
// connection from their own strands; nghttp2 callbacks run with the mutex held.

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/waiter.h"
#include "core/transport/h2/h2_connection.h"

namespace quillon::core::h2 {

// Bytes with a read position; what a request stream has queued to send or received unread.
struct ByteQueue {
  std::vector<unsigned char> bytes;
  std::size_t head = 0;

  std::size_t size() const { return bytes.size() - head; }
  const unsigned char* data() const { return bytes.data() + head; }
  void append(const unsigned char* p, std::size_t n) { bytes.insert(bytes.end(), p, p + n); }
  void drop(std::size_t n);
  void clear() {
    bytes.clear();
    head = 0;
  }
};

struct StreamState {
  std::int32_t id = -1;
  // Sending: the request body, pulled by nghttp2 as the peer's window allows.
  ByteQueue out;
  bool localEnded = false;  // END_STREAM queued after `out`
  bool deferred = false;    // nghttp2 waits for resume_data
  // Receiving.
  ByteQueue in;
  bool headReady = false;
  bool inTrailers = false;
  ResponseHead head;
  Headers trailers;
  bool remoteEnded = false;
  // Endings: the session no longer knows the stream; why it ended if not cleanly.
  bool sessionClosed = false;
  error_code failure;       // reset by the peer, refused, or the connection failed
  bool closedByUser = false;
  Waiter reader, writer, response;
};

using StreamStatePtr = std::shared_ptr<StreamState>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::any_io_executor executor, StreamPtr transport);
  ~Session();

  // Sets the session up and starts the read loop and write pump.
  Status run(CancelScopePtr scope);

  Result<StreamStatePtr> open(const Request& request);
  asio::awaitable<Status> peerReady();
  bool usable() const;
  std::size_t openStreams() const;
  // GOAWAY, every stream ends, the transport closes once it is written.
  void close();
  // The transport closes now, every stream fails.
  void abort();

  // Request stream operations.
  asio::awaitable<IoResult> read(StreamStatePtr st, asio::mutable_buffer buffer);
  asio::awaitable<IoResult> write(StreamStatePtr st, asio::const_buffer buffer);
  void endWrite(const StreamStatePtr& st);
  void reset(const StreamStatePtr& st);
  asio::awaitable<Result<ResponseHead>> response(StreamStatePtr st);

  // nghttp2 callbacks (mutex held).
  ssize_t pullBody(StreamState& st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);
  void onHeader(std::int32_t id, std::string_view name, std::string_view value, std::uint8_t category);
  void onFrame(const nghttp2_frame& frame);
  void onData(std::int32_t id, const std::uint8_t* data, std::size_t len);
  void onStreamClose(std::int32_t id, std::uint32_t code);

 private:
  asio::awaitable<void> readLoop(std::shared_ptr<Session> self);
  asio::awaitable<void> writePump(std::shared_ptr<Session> self);
  void kickPump();                       // mutex held
  void failAll(error_code why);          // mutex held
  void wake(StreamState& st);            // mutex held
  void wakeReadyWaiters();               // mutex held
  void giveBack(StreamState& st, std::size_t n);  // mutex held: credit n read bytes to the peer
  StreamState* find(std::int32_t id);

  boost::asio::any_io_executor executor_;
  StreamPtr transport_;
  mutable std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, StreamStatePtr> streams_;
  std::vector<StreamStatePtr> retired_;
  bool goaway_ = false;   // the peer's, or ours
  bool dead_ = false;     // the transport is gone
  error_code deadReason_;
  bool peerSettings_ = false;  // the server's first SETTINGS arrived
  std::vector<Waiter> readyWaiters_;
  bool pumpKicked_ = false;
  Waiter pump_;
  CancelRegistration cancel_;
};

}  // namespace quillon::core::h2
