#pragma once
// Stand-ins for ClientApi's tests: storage in memory and a service that answers by route.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/api/client_api.h"
#include "app/storage/secure_storage.h"

namespace quillon::testing {

class MemoryStorage : public SecureStorage {
 public:
  std::map<QString, QString> values;
  std::vector<QString> log;  // "write key", "remove key" in order
  // While set, writes wait for it: lets a test hold a write in flight.
  std::optional<async::Promise<void>> gate;

  async::Future<std::optional<QString>> read(QString key) override {
    auto it = values.find(key);
    return async::ready(it == values.end() ? std::optional<QString>() : std::optional<QString>(it->second));
  }
  async::Future<void> write(QString key, QString value) override { return held(QStringLiteral("write ") + key, key, value); }
  async::Future<void> remove(QString key) override { return held(QStringLiteral("remove ") + key, key, std::nullopt); }

 private:
  async::Future<void> held(QString entry, QString key, std::optional<QString> value) {
    if (gate) {
      const async::Future<void> opened = gate->future();
      co_await opened;
    }
    log.push_back(entry);
    if (value)
      values[key] = *value;
    else
      values.erase(key);
  }
};

struct Call {
  QString path;
  QString method;
  std::optional<Json> body;
  std::optional<QString> token;
};

struct Answer {
  int status = 200;
  std::string body;
  std::optional<async::Promise<void>> gate;  // the answer waits for it when set
};

// Answers queued per path, taken in order; the last one repeats.
class FakeService {
 public:
  std::vector<Call> calls;
  std::map<QString, std::deque<Answer>> answers;

  void on(const QString& path, int status, std::string body = {}) { answers[path].push_back(Answer{status, std::move(body), {}}); }
  async::Promise<void> held(const QString& path, int status, std::string body) {
    async::Promise<void> gate;
    answers[path].push_back(Answer{status, std::move(body), gate});
    return gate;
  }
  int count(const QString& path) const {
    int n = 0;
    for (const Call& c : calls) n += c.path == path;
    return n;
  }

  ControlCall control() {
    return [this](QString path, QString method, std::optional<Json> body, std::optional<QString> token) {
      calls.push_back(Call{path, method, body, token});
      return answer(path);
    };
  }

 private:
  async::Future<HttpResponse> answer(QString path) {
    auto& queue = answers[path];
    Answer a = queue.empty() ? Answer{404, R"({"error":"not_found"})", {}} : queue.front();
    if (queue.size() > 1) queue.pop_front();
    if (a.gate) {
      const async::Future<void> opened = a.gate->future();
      co_await opened;
    }
    const QByteArray body = QByteArray::fromStdString(a.body);
    co_return HttpResponse{a.status, body, body.size(), {}};
  }
};

}  // namespace quillon::testing
