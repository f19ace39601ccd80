/*
 * Runs a real home controller and API client against scripted answers. A test sets up storage,
 * routes and held keys, then calls startAccount; from there requests pass through answer, which
 * records them before it holds them, runs a route or returns 404. Held requests wait for release,
 * and dialogs are answered from a queue or handed to a hook. Routes set before SetUp or fresh are
 * replaced or lost, so a test installs its own afterwards.
 */
#pragma once
// The home controller with a service scripted in the test: every call of the API client is
// answered by a handler per "METHOD path" (or held until the test releases it), and recorded
// together with how many engine requests came before it, so orders across both show.

#include <QVariantMap>
#include <deque>
#include <functional>
#include <map>

#include "app/account/deletion_email_state.h"
#include "app/account/devices_state.h"
#include "app/account/login_state.h"
#include "app/account/url_opener.h"
#include "home/home_fixture.h"

namespace quillon::testing {

struct ServiceCall {
  QString key;  // "GET /me"
  std::optional<Json> body;
  std::optional<QString> token;
  size_t engineRequestsBefore;
};

inline HttpResponse jsonResponse(int status, const Json& body) {
  HttpResponse r;
  r.statusCode = status;
  r.body = QByteArray::fromStdString(body.dump());
  return r;
}

// One account with one server and WireGuard available. The fractional upload count lets a test see
// that it is truncated, and the distant expiry keeps the plan running.
inline Json meAnswer(const char* state = "active", const char* email = "user@quillon.test") {
  return {{"id", "1001"},
          {"email", email},
          {"access",
           {{"upload_bytes", 1.9}, {"download_bytes", 2}, {"total_bytes", 100}, {"expires_at", "2099-01-01T00:00:00Z"},
            {"state", state}, {"capabilities", {{"wireguard_available", true}}}}},
          {"servers", Json::array({{{"id", "nl"}, {"name", "Нидерланды"}, {"uri", toUtf8(link("nl.quillon.test", "NL"))}}})},
          {"connection_diagnostics", {{"servers", Json::array()}}}};
}

// Two sessions differ by device id alone: the tokens are the same, so a test passes another id to
// stand for another sign-in.
inline Json sessionAnswer(const char* device = "dddddddddddddddddddddddddddddddddddddddddd1") {
  return {{"access_token", "access-1"}, {"refresh_token", "refresh-1"}, {"device_id", device}, {"token_type", "Bearer"}};
}

class AccountTest : public HomeTest {
 protected:
  using Handler = std::function<HttpResponse(const ServiceCall&)>;

  void SetUp() override {
    HomeTest::SetUp();
    // Records the address and reports browserWorks, so a test can make opening fail without a
    // browser.
    useBrowser([this](const QUrl& url) {
      opened.push_back(url);
      return browserWorks;
    });
    routes[QStringLiteral("GET /me")] = [](const ServiceCall&) { return jsonResponse(200, meAnswer()); };
    routes[QStringLiteral("GET /updates")] = [](const ServiceCall&) { return jsonResponse(404, {{"error", "not_found"}}); };
  }
  // Requests still held are answered with 503 first, so that code waiting for them can finish
  // while the base fixture still exists. The browser hook holds this and is removed at the end.
  void TearDown() override {
    for (auto& [key, held] : holding)
      for (auto& p : held) p.second.resolve(jsonResponse(503, Json::object()));
    HomeTest::TearDown();
    useBrowser(nullptr);
  }

  // A new controller, storage, engine, clock and service for the next case of a table.
  void fresh() {
    TearDown();
    storage = std::make_shared<MemoryStorage>();
    engine = std::make_shared<ScriptedEngine>();
    scheduler = std::make_shared<FakeScheduler>();
    calls.clear();
    opened.clear();
    // Must come before SetUp, which puts the default routes back.
    routes.clear();
    dialogs.clear();
    answers.clear();
    onDialog.clear();
    SetUp();
  }

  async::Future<HttpResponse> answer(QString path, QString method, std::optional<Json> body, std::optional<QString> token) {
    ServiceCall call{method + u' ' + path, std::move(body), std::move(token), engine->requests.size()};
    // Recorded before the held check, so that count sees a request that is still waiting.
    calls.push_back(call);
    if (held.count(call.key)) {
      async::Promise<HttpResponse> p;
      holding[call.key].push_back({call, p});
      return p.future();
    }
    // An exact key wins over a prefix. "DELETE /devices/old" is served by its own route if there
    // is one, otherwise by "DELETE /devices/".
    auto it = routes.find(call.key);
    if (it == routes.end()) {
      // Routes by prefix ("DELETE /devices/") for calls that carry an id.
      for (auto& [key, handler] : routes)
        if (key.endsWith(u'/') && call.key.startsWith(key)) return async::ready(handler(call));
      return async::ready(jsonResponse(404, {{"error", "not_found"}}));
    }
    return async::ready(it->second(call));
  }

  // Answers the first held call of key with its route.
  void release(const QString& key) {
    auto& queue = holding[key];
    ASSERT_FALSE(queue.empty()) << key.toStdString();
    auto [call, p] = queue.front();
    queue.pop_front();
    // The route is looked up now, not when the request came, so a test may change it in between.
    // The lookup takes the exact key: a held request needs its own route, as prefix routes are not
    // tried here.
    p.resolve(routes.at(key)(call));
    drain();
  }

  // Session and consent are stored before the controller exists, so it starts as after a restart.
  // On return it is ready, but a refresh of the account may still be running; tests wait for its
  // result themselves.
  void startAccount(bool signedIn = true, bool consent = true) {
    if (signedIn) storage->values[QStringLiteral("session")] = fromUtf8(sessionAnswer().dump());
    if (consent) storage->values[QStringLiteral("vpn-data-consent")] = QStringLiteral("v1");
    HomeEnvironment env = environment();
    env.api = std::make_shared<ClientApi>(
        storage, [this](QString path, QString method, std::optional<Json> body, std::optional<QString> token) {
          return answer(std::move(path), std::move(method), std::move(body), std::move(token));
        });
    // The test shares the controller's client, so it can save another session behind the
    // controller's back.
    api = env.api;
    home = std::make_unique<HomeController>(std::move(env));
    QObject::connect(home.get(), &HomeController::dialogRequested, [this](int id, QString kind, QVariantMap arguments) {
      dialogs.push_back({kind, arguments});
      // A hook takes the dialog over completely: the test must then call answerDialog itself, or
      // whatever awaits the dialog does not go on.
      if (auto hook = onDialog.find(kind); hook != onDialog.end()) {
        hook->second(id, arguments);
        return;
      }
      // With no queued answer the dialog gets an invalid QVariant.
      QVariant value;
      if (auto it = answers.find(kind); it != answers.end() && !it->second.empty()) {
        value = it->second.front();
        it->second.pop_front();
      }
      // Posted, so that the answer arrives after the signal has returned and not in the middle of
      // the request.
      async::post([this, id, value] { home->answerDialog(id, value); });
    });
    home->start();
    ASSERT_TRUE(spinUntil([this] { return home->ready(); }));
    drain();
  }

  std::vector<QString> keys() const {
    std::vector<QString> out;
    for (const ServiceCall& c : calls) out.push_back(c.key);
    return out;
  }
  int count(const QString& key) const {
    return int(std::count_if(calls.begin(), calls.end(), [&](const ServiceCall& c) { return c.key == key; }));
  }

  std::map<QString, Handler> routes;
  // Release answers one request and leaves the key here, so the next request with that key is held
  // too.
  std::set<QString> held;
  // Requests wait in order of arrival, each with its call, which the route needs at release.
  std::map<QString, std::deque<std::pair<ServiceCall, async::Promise<HttpResponse>>>> holding;
  std::vector<ServiceCall> calls;
  std::map<QString, std::function<void(int, const QVariantMap&)>> onDialog;
  std::shared_ptr<ClientApi> api;
  std::vector<QUrl> opened;
  bool browserWorks = true;
};

}  // namespace quillon::testing
