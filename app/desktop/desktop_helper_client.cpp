/*
 * Sends the app's requests to the engine as JSON lines and matches the replies by id. invoke()
 * makes sure a process runs, files a promise in _pending, writes the request and waits;
 * handleLine() settles that promise, while handleExit() and the destructor fail whatever still
 * waits. The client can be destroyed during a wait, so coroutines and process callbacks hold a
 * weak reference to _self and check it before touching members.
 */
#include "app/desktop/desktop_helper_client.h"

#include "app/async/timeout.h"
#include "app/errors/errors.h"
#include "app/model/utf8.h"

namespace quillon {

namespace {

Json engineEndedStatus() {
  Json status = Json::object();
  status["state"] = "disconnected";
  status["errorKind"] = "runtime";
  status["error"] = "Процесс VPN завершился. Защита отключена. Подключитесь заново.";
  return status;
}

EngineCallError engineStopped() {
  return EngineCallError(QStringLiteral("vpn_stopped"), QStringLiteral("Процесс VPN завершился. Подключитесь заново."));
}

// The engine's own failure text is never shown; only codes the app acts on are kept.
QString replyCode(const Json& reply) {
  auto code = textMember(reply, "code");
  if (code && (*code == u"control_dns" || code->startsWith(QStringLiteral("control_connection_")))) return *code;
  return QStringLiteral("vpn");
}

}  // namespace

DesktopHelperClient::DesktopHelperClient(EngineLauncher launcher, std::chrono::milliseconds timeout)
    : _launcher(std::move(launcher)), _timeout(timeout), _self(std::make_shared<DesktopHelperClient*>(this)) {}

DesktopHelperClient::~DesktopHelperClient() {
  *_self = nullptr;
  auto pending = std::move(_pending);
  for (auto& [id, p] : pending) p.fail(engineStopped());
}

async::Future<void> DesktopHelperClient::_start() {
  std::weak_ptr<DesktopHelperClient*> self = _self;
  const auto launched = _launcher();
  std::shared_ptr<EngineProcess> process = co_await launched;
  // The client was destroyed during the launch, so the process is dropped instead of stored.
  if (self.expired()) co_return;
  // Stored before attach(), since handleExit() ignores a process that is not the current one.
  _process = process;
  // The exit handler gets a bare pointer, used only for comparison; a shared one would let the
  // process keep itself alive through its own handler.
  EngineProcess* raw = process.get();
  process->attach(
      [self](const QByteArray& line) {
        if (auto s = self.lock(); s && *s) (*s)->handleLine(line);
      },
      [self, raw] {
        if (auto s = self.lock(); s && *s) (*s)->handleExit(raw);
      });
  if (!process->hasInput()) throw StateError(QStringLiteral("stdio is not connected"));
}

async::Future<void> DesktopHelperClient::ensureRunning() {
  if (_process) co_return;
  // Calls that arrive during a launch wait for that same launch instead of starting a second
  // engine.
  if (!_starting) _starting = _start();
  async::Future<void> starting = *_starting;
  const std::weak_ptr<DesktopHelperClient*> alive = _self;
  try {
    co_await starting;
  } catch (...) {
    // Clearing the failed start lets a later call try again. Several callers may wait on one
    // start, and sameAs() keeps a slow one from clearing a newer start.
    if (!alive.expired() && _starting && _starting->sameAs(starting)) _starting.reset();
    throw;
  }
  if (alive.expired()) throw engineStopped();
  if (_starting && _starting->sameAs(starting)) _starting.reset();
}

async::Future<Json> DesktopHelperClient::invoke(QString method, std::optional<Json> arguments) {
  // Once the engine has ended, asking for its status does not launch it again. Only a successful
  // "connect" ends this.
  if (_exited && method == u"status") co_return engineEndedStatus();
  // Members are touched after a wait only while the client still exists.
  const std::weak_ptr<DesktopHelperClient*> alive = _self;
  const async::Future<void> running = ensureRunning();
  co_await running;

  const int64_t id = ++_nextId;
  async::Promise<Json> reply;
  _pending.emplace(id, reply);

  try {
    Json request = Json::object();
    if (arguments && arguments->is_object()) request = *arguments;
    Json httpMethod = "GET";
    // The caller's "method" member is the HTTP verb, but the request uses that name for the
    // engine's method. For controlRequest, {"method":"POST"} is therefore sent with method
    // "controlRequest" and httpMethod "POST".
    if (auto m = request.find("method"); m != request.end() && !m->is_null()) httpMethod = *m;
    request["id"] = id;
    request["method"] = toUtf8(method);
    if (method == u"controlRequest") request["httpMethod"] = httpMethod;
    // The engine may have ended while this request waited for its start.
    if (!_process) throw engineStopped();
    if (!_process->writeLine(QByteArray::fromStdString(compactJson(request))))
      throw StateError(QStringLiteral("stdio is not connected"));
    const async::Future<Json> answered = async::withTimeout(reply.future(), _timeout);
    Json result = co_await answered;
    if (alive.expired()) co_return result;
    if (method == u"connect") _exited = false;
    _pending.erase(id);
    co_return result;
  } catch (...) {
    // After a timeout the id is forgotten, so handleLine() drops a late reply.
    if (!alive.expired()) _pending.erase(id);
    throw;
  }
}

void DesktopHelperClient::handleLine(const QByteArray& line) {
  // The decoded text serves only as a check: a line that is not valid UTF-8 is skipped.
  const auto text = decodeUtf8Strict(line);
  if (!text) return;
  const auto reply = parseJson(std::string_view(line.constData(), size_t(line.size())));
  if (!reply || !reply->is_object()) return;
  auto id = reply->find("id");
  if (id == reply->end() || !id->is_number_integer()) return;
  auto entry = _pending.find(id->get<int64_t>());
  if (entry == _pending.end()) return;
  async::Promise<Json> promise = entry->second;
  _pending.erase(entry);
  auto error = reply->find("error");
  if (error == reply->end() || error->is_null()) {
    auto result = reply->find("result");
    promise.resolve(result == reply->end() ? Json(nullptr) : *result);
    return;
  }
  promise.fail(EngineCallError(replyCode(*reply), QStringLiteral("Не удалось выполнить действие VPN.")));
}

void DesktopHelperClient::handleExit(EngineProcess* which) {
  // A late notice from an earlier process must not end the current one.
  if (_process.get() != which) return;
  // Released from the loop: this runs inside the process's own notification.
  async::post([ended = std::move(_process)] {});
  _process.reset();
  _exited = true;
  // Moved out first, because a request that fails erases its id from _pending and must not disturb
  // the map being walked.
  auto pending = std::move(_pending);
  _pending.clear();
  for (auto& [id, p] : pending) p.fail(engineStopped());
}

}  // namespace quillon
