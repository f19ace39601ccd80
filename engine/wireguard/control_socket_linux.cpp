/*
 * Carries control requests from the engine to the WireGuard service over a Unix socket, one JSON
 * line each way per connection. On the service side listenWGControl prepares the directory and
 * starts an accept loop, which spawns serve for each admitted peer; answer then runs the request
 * through the control relay. On the engine side forwardWireGuardControl finds the service's
 * process, connects and lets exchange verify the peer before anything is written. Both sides race
 * their work against a timer, and failures are reduced to a small set of texts.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/control_relay.h"
#include "wireguard/control_socket.h"
#include "wireguard/session.h"

namespace quillon::wireguard {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
using Json = nlohmann::ordered_json;

namespace {

Error systemError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// The kernel supplies these credentials, so they do not depend on anything the peer sends. A
// failed query gives nothing, and both callers then turn the peer away.
std::optional<ucred> peerOf(Socket& socket) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return cred;
}

// A fresh engine record of the service's own: never in the plain state, so the direct attempt
// never applies and every request takes the pinned route from this process.
class ServiceControlHost final : public control::ControlHost {
 public:
  AsyncMutex& engineLock() override { return engine_; }
  bool plainStateLocked() override { return false; }
  control::ControlAddressCache& addressCacheLocked() override { return cache_; }
  AsyncMutex& wireGuardSessionLock() override { return session_; }
  bool wireGuardSessionHeldLocked() override { return true; }
  bool wireGuardPlatformAbsent() override { return false; }
  bool guardSessionExists() override { return false; }

 private:
  AsyncMutex engine_, session_;
  control::ControlAddressCache cache_;
};

asio::awaitable<void> answer(ServiceControlHost& host, Socket& socket) {
  std::string line;
  // The buffer limit caps the request: without a line break within 2097152 bytes the read ends in
  // an error. The error arrives as a value instead of an exception, and n counts up to and
  // including the line break, so bytes read beyond it are left out of decoding.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(line, kServiceRequestLimit), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto request = channel::decodeRequest(std::string_view(line).substr(0, n));
  // Anything but a control request within the limits is closed without a reply.
  if (!request || request->Method != "controlRequest" || request->Path.size() > kPathLimit ||
      request->Token.size() > kTokenLimit || request->Body.size() > kBodyLimit)
    co_return;
  auto result = co_await control::control(host, request->Path, request->HTTPMethod, request->Body, request->Token);
  Json reply;
  if (result) {
    reply = Json{{"result", std::move(*result)}};
  } else {
    // Log and reply both get the filtered text, so details of the original error stay out of both.
    std::string failure = safeWGControlFailure(result.error());
    std::fprintf(stderr, "Quillon fixed-origin request failed: %s\n", failure.c_str());
    reply = Json{{"result", nullptr}, {"error", failure}};
  }
  std::string text = reply.dump() + "\n";
  (void)co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

class LinuxControlListener;

// Declared ahead because accept spawns it, while its body needs the complete listener class.
asio::awaitable<void> serve(std::shared_ptr<LinuxControlListener> listener, Socket socket);

class LinuxControlListener final : public ControlListener, public std::enable_shared_from_this<LinuxControlListener> {
 public:
  LinuxControlListener(asio::any_io_executor executor, std::string path)
      : acceptor_(executor), path_(std::move(path)) {}
  ~LinuxControlListener() override { ::unlink(path_.c_str()); }

  // A socket file left by an earlier run would make bind fail, so it is removed first. The mode is
  // set between bind and listen: until listen, connecting is refused, so nobody gets in under the
  // default mode. Each step runs only if those before it succeeded, and the first error is the one
  // that counts.
  Status open() {
    ::unlink(path_.c_str());
    boost::system::error_code ec;
    acceptor_.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor_.bind(asio::local::stream_protocol::endpoint(path_), ec);
    if (!ec && ::chmod(path_.c_str(), 0600) != 0) ec = boost::system::error_code(errno, boost::system::system_category());
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("control_connection_pipe");
    return okStatus();
  }

  // shared_from_this needs an owning shared_ptr, so this cannot move into the constructor. The
  // loop holds that reference for as long as it runs.
  void start() { asio::co_spawn(acceptor_.get_executor(), accept(shared_from_this()), asio::detached); }
  void close() {
    // The close is posted to the acceptor's executor, and the captured reference keeps the
    // listener alive until it has run. A pending accept then completes with an error.
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

  int serving = 0;
  ServiceControlHost host;

 private:
  static asio::awaitable<void> accept(std::shared_ptr<LinuxControlListener> self) {
    while (true) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // Tells an orderly close from a failed accept: with the acceptor still open, the loop
        // carries on.
        if (!self->acceptor_.is_open()) co_return;
        continue;
      }
      auto peer = peerOf(socket);
      // Root only; and no more than eight at once: a further one is closed at once.
      if (!peer || peer->uid != 0 || self->serving >= kControlConnections) continue;
      // Counted before the spawn, so the next accept already sees it; serve gives the place back
      // when it ends.
      ++self->serving;
      asio::co_spawn(self->acceptor_.get_executor(), serve(self, std::move(socket)), asio::detached);
    }
  }

  asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
};

// The socket is a parameter by value, so it lives in this coroutine while answer uses it by
// reference. Whichever of answer and the timer ends first cancels the other, so a silent peer
// gives up its place after 30 seconds.
asio::awaitable<void> serve(std::shared_ptr<LinuxControlListener> listener, Socket socket) {
  asio::steady_timer limit(socket.get_executor(), kServiceConnectionLimit);
  (void)co_await (answer(listener->host, socket) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  boost::system::error_code ignored;
  socket.close(ignored);
  --listener->serving;
}

// Keeps the listener's coroutines alive while its owner holds it; closing ends the accepting.
class ListenerHandle final : public ControlListener {
 public:
  explicit ListenerHandle(std::shared_ptr<LinuxControlListener> listener) : listener_(std::move(listener)) {}
  // The accept loop has its own reference, so dropping listener_ alone would neither end it nor
  // remove the socket file.
  ~ListenerHandle() override { listener_->close(); }

 private:
  std::shared_ptr<LinuxControlListener> listener_;
};

// Creates at most two levels: for "/run/quillon/control" first "/run/quillon", then the directory
// itself. An existing one is accepted, so its owner and mode are set again, as mkdir leaves those
// alone. lstat does not follow a symbolic link, so a link in the directory's place is rejected
// before chown and chmod.
Status prepareDirectory(const std::string& directory) {
  std::string parent = directory.substr(0, directory.rfind('/'));
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return systemError("control directory");
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return systemError("control directory");
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error("unsafe control directory");
  if (::chown(directory.c_str(), 0, 0) != 0 || ::chmod(directory.c_str(), 0700) != 0) return systemError("control directory");
  return okStatus();
}

// One exchange with the service on a connected socket.
asio::awaitable<Result<Json>> exchange(WireGuard& wireguard, const void* session, int servicePid, Socket& socket,
                                       const channel::Request& request) {
  const Error pipe("control_connection_pipe");
  auto peer = peerOf(socket);
  if (!peer || peer->pid != servicePid || peer->uid != 0) co_return pipe;
  // Asked once the connection is up, because the session and process were looked up before
  // connecting. It must precede the write, as the message carries the token.
  if (!co_await wireguard.stillRunning(session, servicePid)) co_return pipe;
  std::string message = encodeControlMessage(request);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(message), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return pipe;
  std::string line;
  auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(line, kReplyLimit), '\n',
                                                  asio::as_tuple(asio::use_awaitable));
  if (rec) co_return pipe;
  // Bad JSON becomes a discarded value, which is not an object and so fails the next test.
  Json reply = Json::parse(std::string_view(line).substr(0, n), nullptr, false);
  if (!reply.is_object()) co_return pipe;
  auto error = reply.find("error");
  // A missing or empty error means success, but the result member must still be there; its value
  // may be null. {"result":null,"error":"control_dns"} skips this branch and returns "control_dns"
  // as the failure.
  if (error == reply.end() || (error->is_string() && error->get<std::string>().empty())) {
    auto result = reply.find("result");
    if (result == reply.end()) co_return pipe;
    co_return *result;
  }
  // The service has filtered this text already; it is tested again here, and one that does not
  // match becomes the general pipe failure.
  if (!error->is_string() || !crossableFailure(error->get<std::string>())) co_return pipe;
  co_return Error(error->get<std::string>());
}

}  // namespace

Result<std::unique_ptr<ControlListener>> listenWGControl(asio::any_io_executor executor, const std::string& directory) {
  if (auto s = prepareDirectory(directory); !s) return Error("control_connection_pipe");
  auto listener = std::make_shared<LinuxControlListener>(executor, controlSocketPath(directory));
  if (auto s = listener->open(); !s) return s.error();
  listener->start();
  return std::unique_ptr<ControlListener>(std::make_unique<ListenerHandle>(std::move(listener)));
}

asio::awaitable<std::optional<Result<Json>>> forwardWireGuardControl(WireGuard& wireguard,
                                                                     const channel::Request& request,
                                                                     std::string socketPath) {
  const Error pipe("control_connection_pipe");
  // Read before the service is looked up, so exchange can later ask whether this same session is
  // still running.
  const void* session = co_await wireguard.currentSession();
  auto running = co_await wireguard.runningService();
  if (!running) co_return Result<Json>(pipe);
  // The one case that hands the request back to the caller. Later failures are returned as
  // failures, since by then the service may already have received the request.
  if (!*running) co_return std::nullopt;
  int servicePid = **running;
  if (servicePid == 0) co_return Result<Json>(pipe);

  auto executor = co_await asio::this_coro::executor;
  Socket socket(executor);
  asio::steady_timer connectLimit(executor, kConnectLimit);
  auto connected = co_await (
      socket.async_connect(asio::local::stream_protocol::endpoint(socketPath), asio::as_tuple(asio::use_awaitable)) ||
      connectLimit.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 0 means the connect finished before the 3-second timer; the inner tuple then holds its
  // error code, which must be clear too.
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return Result<Json>(pipe);

  asio::steady_timer exchangeLimit(executor, kExchangeLimit);
  // At 25 seconds this limit is shorter than the service's own 30, so a slow request is normally
  // given up here first.
  auto done = co_await (exchange(wireguard, session, servicePid, socket, request) ||
                        exchangeLimit.async_wait(asio::as_tuple(asio::use_awaitable)));
  boost::system::error_code ignored;
  socket.close(ignored);
  if (done.index() != 0) co_return Result<Json>(pipe);
  co_return std::move(std::get<0>(done));
}

}  // namespace quillon::wireguard
