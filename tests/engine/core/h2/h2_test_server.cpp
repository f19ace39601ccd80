/*
 * An HTTP/2 server built on nghttp2 that listens on loopback in a thread of its own and lets the
 * request path choose how it behaves. Each accepted connection gets a coroutine that sends what
 * its session has queued, then reads and feeds the bytes back in, which runs the callbacks. On
 * echoing paths received data is appended to the stream's queue and leaves it when nghttp2 asks
 * for more. All sessions run on that one thread and need no lock; the counters are atomic because
 * the tests read them from outside.
 */
#include "h2_test_server.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace quillon::core::test {

namespace asio = boost::asio;

namespace {

struct ServerStream {
  std::string path;
  std::string out;  // to echo
  bool clientEnded = false;
  bool responded = false;
  bool trailersSent = false;
  bool cutSent = false;
  std::size_t received = 0;
  std::size_t resetAfter = 0, dropAfter = 0;  // 0: never
};

struct ServerConnection {
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, ServerStream> streams;
  // Set inside a callback, where the session is still in use; serve acts on it once nghttp2 has
  // returned.
  bool drop = false;
  std::atomic<long>* unsent = nullptr;
  std::atomic<int>* pingAcks = nullptr;
  ~ServerConnection() {
    if (session) nghttp2_session_del(session);
  }
};

ServerConnection& conn(void* user) { return *static_cast<ServerConnection*>(user); }

// nghttp2 wants pointers that are not const but doesn't write through them. Without the no-copy
// flags it copies name and value at submission, so callers may use local arrays.
nghttp2_nv nv(const char* name, const char* value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)), reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)),
          std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NONE};
}

// nghttp2 calls this when it can send DATA on the stream, with length already limited by frame
// size and the client's flow control windows. What the client grants no window for stays in out
// and in the unsent count.
ssize_t readEcho(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  auto& c = conn(user);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  auto& st = it->second;
  std::size_t n = std::min(length, st.out.size());
  std::memcpy(buf, st.out.data(), n);
  st.out.erase(0, n);
  *c.unsent -= static_cast<long>(n);
  if (st.out.empty() && st.clientEnded && st.path.starts_with("/echo-cut") && !st.cutSent && n < length) {
    // Half a message prefix before the end.
    buf[n++] = 0;
    st.cutSent = true;
  }
  // EOF ends the data, while NO_END_STREAM leaves the stream open for the trailers, whose frame
  // then ends it. Without that flag the last DATA frame would close the stream before grpc-status
  // could be sent.
  if (st.out.empty() && st.clientEnded) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_nv trailers[] = {nv("grpc-status", st.path.starts_with("/echo-fail") ? "13" : "0")};
    nghttp2_submit_trailer(session, id, trailers, 1);
    return static_cast<ssize_t>(n);
  }
  // Nothing to send yet and the client has not ended. nghttp2 won't ask again until
  // nghttp2_session_resume_data is called, which onData and onFrame do.
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

bool echoes(const std::string& path) {
  return path.starts_with("/echo") || path.starts_with("/ping") || path.starts_with("/goaway") || path.starts_with("/reset/") || path.starts_with("/drop/");
}

void respond(nghttp2_session* session, std::int32_t id, ServerStream& st) {
  st.responded = true;
  if (st.path.starts_with("/fail")) {
    // A call refused at once: gRPC puts the status into the head (trailers only).
    nghttp2_nv head[] = {nv(":status", "200"), nv("content-type", "application/grpc"), nv("grpc-status", "14")};
    // Without a data provider the head itself ends the stream.
    nghttp2_submit_response(session, id, head, 3, nullptr);
    return;
  }
  if (!echoes(st.path)) {
    nghttp2_nv head[] = {nv(":status", "404")};
    nghttp2_submit_response(session, id, head, 1, nullptr);
    return;
  }
  // For "/reset/65536" the number starts after seven characters. It is stored here, before any
  // body data is handled, because onData compares against it; a zero would switch the reset off.
  if (st.path.rfind("/reset/", 0) == 0) st.resetAfter = std::stoul(st.path.substr(7));
  if (st.path.rfind("/drop/", 0) == 0) st.dropAfter = std::stoul(st.path.substr(6));
  nghttp2_nv head[] = {nv(":status", "200"), nv("content-type", "application/grpc")};
  nghttp2_data_provider body{};
  body.read_callback = readEcho;
  nghttp2_submit_response(session, id, head, 2, &body);
  if (st.path.starts_with("/ping")) nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
  // Names this request as the last one served, so it and the streams opened before it may still
  // finish.
  if (st.path.starts_with("/goaway")) nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
             const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  // Creates the stream's entry as well as filling in its path. The other callbacks look the stream
  // up and ignore ids without an entry.
  if (std::string_view(reinterpret_cast<const char*>(name), nameLen) == ":path")
    conn(user).streams[frame->hd.stream_id].path.assign(reinterpret_cast<const char*>(value), valueLen);
  return 0;
}

int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) ++*conn(user).pingAcks;
  // Frames for the whole connection, such as SETTINGS or PING, have stream id 0, which has no
  // entry, so they stop here.
  auto it = conn(user).streams.find(frame->hd.stream_id);
  if (it == conn(user).streams.end()) return 0;
  auto& st = it->second;
  // nghttp2 reports the frame after all its headers, so the path is complete. The responded flag
  // keeps request trailers, which are HEADERS too, from causing a second answer.
  if (frame->hd.type == NGHTTP2_HEADERS && !st.responded) respond(session, frame->hd.stream_id, st);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    st.clientEnded = true;
    // readEcho may be deferred with an empty queue; without this call it would never run again to
    // send the trailers.
    nghttp2_session_resume_data(session, frame->hd.stream_id);
  }
  return 0;
}

int onData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
  auto& c = conn(user);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  auto& st = it->second;
  st.received += len;
  // A body sent to a path that doesn't echo is counted as received and dropped.
  if (!echoes(st.path)) return 0;
  st.out.append(reinterpret_cast<const char*>(data), len);
  *c.unsent += static_cast<long>(len);
  nghttp2_session_resume_data(session, id);
  // Checked after each chunk, so the first one that reaches or crosses the limit triggers it; the
  // bytes received may be more than the limit.
  if (st.resetAfter && st.received >= st.resetAfter) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  if (st.dropAfter && st.received >= st.dropAfter) c.drop = true;
  return 0;
}

// Takes what was never sent out of the shared count, so a reset stream doesn't leave its queue in
// the number the tests read.
int onClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& c = conn(user);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  *c.unsent -= static_cast<long>(it->second.out.size());
  c.streams.erase(it);
  return 0;
}

asio::awaitable<void> serve(asio::ip::tcp::socket socket, std::atomic<long>* unsent, std::atomic<int>* pingAcks) {
  auto c = std::make_unique<ServerConnection>();
  c->unsent = unsent;
  c->pingAcks = pingAcks;
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
  // The session keeps this raw pointer as user data for the callbacks, so the state lives on the
  // heap at a fixed address. The session copies the callback table, which can therefore be deleted
  // next.
  nghttp2_session_server_new(&c->session, cb, c.get());
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  // SETTINGS must be the first frame a server sends; it goes out in the first pass of the loop,
  // before anything is read.
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 1);
  std::vector<unsigned char> in(65536), out;
  for (;;) {
    out.clear();
    for (;;) {
      const std::uint8_t* p = nullptr;
      ssize_t n = nghttp2_session_mem_send(c->session, &p);
      if (n <= 0) break;
      // The pointer from nghttp2 holds only until the next call, so the bytes are copied and then
      // written in one go.
      out.insert(out.end(), p, p + n);
    }
    // Checked before the write, so output already gathered is lost too. Returning destroys the
    // socket, which closes the connection without GOAWAY.
    if (c->drop) co_return;
    if (!out.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) co_return;
    // Waiting here holds nothing back: new output arises only from what the client sends, be it
    // data, an ended body or more window, and the next pass sends it.
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(in), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (nghttp2_session_mem_recv(c->session, in.data(), n) < 0) co_return;
  }
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, std::atomic<int>& count, std::atomic<long>* unsent,
                                 std::atomic<int>* pingAcks) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++count;
    // Runs on the acceptor's executor, so connections take turns on the server's single thread.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), unsent, pingAcks), asio::detached);
  }
}

}  // namespace

// Port 0 lets the system pick a free one, which is then read back for the tests to dial.
H2TestServer::H2TestServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(io_, acceptLoop(acceptor_, connections_, &unsent_, &pingAcks_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

H2TestServer::~H2TestServer() {
  // stop() makes run() return even with coroutines still waiting. The join has to follow before
  // the members go, since the thread uses them.
  io_.stop();
  thread_.join();
}

}  // namespace quillon::core::test
