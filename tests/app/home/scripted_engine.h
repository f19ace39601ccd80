#pragma once
// An engine inside the test process, behind the engine client's real request channel: it
// keeps a tunnel state that "connect" and "disconnect" change, records every request, can
// hold status replies back, fail a method, or end as a crashed engine would.

#include <QJsonDocument>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/async/future.h"
#include "app/desktop/engine_process.h"
#include "app/model/json.h"

namespace quillon::testing {

class ScriptedEngine : public EngineProcess {
 public:
  Json status = {{"state", "disconnected"}, {"reason", ""}};
  QString connectedState = QStringLiteral("connected");
  // Methods answered with a failure (the engine's "code" member when the value is not empty).
  std::map<QString, QString> failing = {{QStringLiteral("wireguardDisconnect"), QString()},
                                        {QStringLiteral("wireguardStatus"), QString()},
                                        {QStringLiteral("wireguardBindingStatus"), QString()}};
  bool holdStatus = false;
  std::vector<Json> requests;

  std::vector<Json> requestsOf(const char* method) const {
    std::vector<Json> found;
    for (const Json& r : requests)
      if (r.value("method", "") == method) found.push_back(r);
    return found;
  }

  bool hasInput() const override { return !_ended; }
  bool writeLine(const QByteArray& line) override {
    if (_ended) return false;
    Json request = Json::parse(line.toStdString());
    requests.push_back(request);
    async::post([this, request] { respond(request); });
    return true;
  }
  void attach(LineHandler onLine, ExitHandler onExit) override {
    _onLine = std::move(onLine);
    _onExit = std::move(onExit);
  }

  // Held status requests are answered with the present status.
  void releaseStatus() {
    holdStatus = false;
    auto held = std::move(_held);
    _held.clear();
    for (const Json& r : held) reply(r, status);
  }
  // The process ends: requests in flight go unanswered.
  void crash() {
    _ended = true;
    if (_onExit) _onExit();
  }

 private:
  void reply(const Json& request, const Json& result) {
    if (_ended) return;
    const Json line = {{"id", request["id"]}, {"result", result}};
    _onLine(QByteArray::fromStdString(line.dump()));
  }
  void respond(const Json& request) {
    const QString method = fromUtf8(request.value("method", ""));
    if (auto f = failing.find(method); f != failing.end()) {
      Json line = {{"id", request["id"]}, {"result", nullptr}, {"error", "method not available"}};
      if (!f->second.isEmpty()) line["code"] = toUtf8(f->second);
      if (!_ended) _onLine(QByteArray::fromStdString(line.dump()));
      return;
    }
    if (method == u"status") {
      if (holdStatus) {
        _held.push_back(request);
        return;
      }
      reply(request, status);
    } else if (method == u"connect") {
      status = {{"state", toUtf8(connectedState)}, {"reason", ""}};
      reply(request, nullptr);
    } else if (method == u"disconnect") {
      status = {{"state", "disconnected"}, {"reason", ""}};
      reply(request, nullptr);
    } else {
      reply(request, nullptr);
    }
  }

  LineHandler _onLine;
  ExitHandler _onExit;
  std::vector<Json> _held;
  bool _ended = false;
};

inline EngineLauncher scriptedLauncher(std::shared_ptr<ScriptedEngine> engine) {
  return [engine]() { return async::ready<std::shared_ptr<EngineProcess>>(engine); };
}

}  // namespace quillon::testing
