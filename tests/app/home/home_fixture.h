/*
 * HomeTest supplies the controller with fakes through environment() and keeps a handle on each, so
 * a test can script the input beforehand and inspect the traffic afterwards. Storage content has
 * to be in place before start(), which builds the controller, wires up dialog answers and spins
 * until it is ready. Operations then go through run(), which waits for the future and drains the
 * work it queued. SetUp() and TearDown() also install and remove static hooks for WireGuardRuntime
 * and WindowsVpn, so they must stay paired for state not to leak between tests.
 */
#pragma once
// A home controller on the app's real engine client (talking to a scripted engine), memory
// storage, a fake clock, a recording tray channel, and dialogs answered as a test says.

#include <gtest/gtest.h>

#include <QVariantMap>
#include <deque>
#include <map>
#include <memory>

#include "app/desktop/desktop_helper_client.h"
#include "app/errors/errors.h"
#include "app/home/home_controller.h"
#include "app/channel/method_port.h"
#include "app/home/wireguard_runtime.h"
#include "app/vpn/native_vpn.h"
#include "fake_scheduler.h"
#include "memory_storage.h"
#include "model_cases.h"
#include "scripted_engine.h"
#include "wait.h"

namespace quillon::testing {

class RecordingTray : public MethodPort {
 public:
  enum class Answer { ok, missing, platformError };
  Answer answer = Answer::ok;
  std::vector<QVariantMap> updates;
  Handler handler;

  // The order of the checks decides what is recorded. A missing handler returns before push_back
  // and leaves updates empty, while an unknown method or a platform error fails only after its
  // argument has been kept, so a test can still count the attempt.
  async::Future<QVariant> invoke(QString method, QVariant argument) override {
    if (answer == Answer::missing) return async::failure<QVariant>(MissingHandlerError(QStringLiteral("tray")));
    updates.push_back(argument.toMap());
    if (method != u"update") return async::failure<QVariant>(PlatformError(QStringLiteral("not_implemented"), {}));
    if (answer == Answer::platformError)
      return async::failure<QVariant>(PlatformError(QStringLiteral("invalid_tray_state"), {}));
    return async::ready(QVariant());
  }
  void setHandler(Handler h) override { handler = std::move(h); }
};

// The host serves as both address and SNI, and the name goes into the fragment: link("p1.example",
// "First") ends in "@p1.example:443?security=tls&sni=p1.example#First".
inline QString link(const char* host, const char* name) {
  return QStringLiteral("vless://") + q(kUuid) + u'@' + q(host) + QStringLiteral(":443?security=tls&sni=") + q(host) +
         u'#' + q(name);
}

// Each server is named after its host, so tests can recognise a node by name once a list has been
// reordered. Without a url the subscription counts as local and has no address to refresh from.
inline Subscription external(const char* id, std::vector<const char*> servers,
                             std::optional<QString> url = std::nullopt) {
  Subscription s;
  s.id = q(id);
  s.name = q(id) + QStringLiteral(" provider");
  s.url = url;
  for (const char* host : servers) s.nodes.push_back(Node::parse(link(host, host)));
  return s;
}

inline QString storedList(const std::vector<Subscription>& list) {
  Json array = Json::array();
  for (const Subscription& s : list) array.push_back(s.toJson());
  return fromUtf8(array.dump());
}

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WireGuardRuntime::reset();
    WireGuardRuntime::useStorage(storage);
    WireGuardRuntime::useClock([s = scheduler] { return s->now(); });
    WindowsVpn::useClient(std::make_shared<DesktopHelperClient>(scriptedLauncher(engine)));
  }
  // The first drain runs while the controller still exists, because posted dialog answers
  // dereference home. freshCase() calls this too; home is null after the reset, so a repeated call
  // skips the disposal.
  void TearDown() override {
    if (home) {
      home->dispose();
      drain();
      home.reset();
    }
    drain();
    WindowsVpn::useClient(nullptr);
    WireGuardRuntime::reset();
  }

  HomeEnvironment environment() {
    HomeEnvironment env;
    env.storage = storage;
    env.api = std::make_shared<ClientApi>(storage);
    env.scheduler = scheduler;
    env.makeLatency = [this] {
      return ServerLatency::create(
          [this](Json arguments) {
            latencyRequests.push_back(arguments);
            // rfind(prefix, 0) == 0 is a starts-with test. The host picks the result:
            // "blocked.example" has no direct access, "near.example" takes 0 ms and other hosts
            // take 7 ms.
            const std::string host = arguments.value("host", "");
            if (host.rfind("blocked", 0) == 0) return async::ready(Json{{"direct", false}});
            return async::ready(Json{{"direct", true}, {"milliseconds", host.rfind("near", 0) == 0 ? 0 : 7}});
          },
          scheduler);
    };
    env.makeUpdates = [this] {
      return AppUpdates::create([] { return async::failure<UpdateInstall>(NetworkError(QStringLiteral("offline"))); },
                                [] { return async::failure<QString>(NetworkError(QStringLiteral("offline"))); },
                                [this](QString key) { return storage->read(key); },
                                [this](QString key, QString value) { return storage->write(key, value); }, scheduler);
    };
    env.download = [this](QString address, std::optional<Subscription>) -> async::Future<Subscription> {
      // Recorded before the lookup, so failed downloads count as well. An address absent from
      // served fails with this 503 text, which tests expect to see as the controller's message.
      downloads.push_back(address);
      auto it = served.find(address);
      if (it == served.end())
        return async::failure<Subscription>(ApiError(QStringLiteral("Сервер подписки недоступен"), 503));
      return async::ready(it->second);
    };
    env.tray = tray;
    return env;
  }

  // A fresh controller, engine, store and tray for the next case of a table.
  void freshCase() {
    // The fakes are emptied, not replaced, once the old controller is gone. Fill storage after
    // calling freshCase(), since it clears the values; served, downloads and latencyRequests keep
    // their content.
    TearDown();
    SetUp();
    storage->values.clear();
    engine->requests.clear();
    engine->status = {{"state", "disconnected"}, {"reason", ""}};
    // Copied from a new engine, so the default failures come back whatever a case added or erased.
    engine->failing = ScriptedEngine().failing;
    tray->updates.clear();
    dialogs.clear();
    answers.clear();
  }

  // Starts the controller and waits until start-up has finished.
  void start() {
    home = std::make_unique<HomeController>(environment());
    // Connected before home->start() so that dialogs raised during start-up are caught too.
    // Answers are used up in order per kind, and an empty queue gives an invalid QVariant, which
    // stands for a cancelled dialog. The reply is posted so that it arrives after the signal has
    // returned.
    QObject::connect(home.get(), &HomeController::dialogRequested, [this](int id, QString kind, QVariantMap arguments) {
      dialogs.push_back({kind, arguments});
      QVariant answer;
      if (auto it = answers.find(kind); it != answers.end() && !it->second.empty()) {
        answer = it->second.front();
        it->second.pop_front();
      }
      async::post([this, id, answer] { home->answerDialog(id, answer); });
    });
    home->start();
    ASSERT_TRUE(spinUntil([this] { return home->ready() || !home->message().value_or(QString()).isEmpty(); }));
    ASSERT_TRUE(spinUntil([this] { return home->ready(); }));
    drain();
  }

  // Runs a guarded operation of the controller to its end.
  void run(async::Future<void> f) {
    ASSERT_TRUE(settle(f));
    drain();
  }

  std::vector<QString> dialogKinds() const {
    std::vector<QString> kinds;
    for (const auto& d : dialogs) kinds.push_back(d.first);
    return kinds;
  }

  void storeSubscriptions(const std::vector<Subscription>& list) {
    storage->values[QStringLiteral("subscriptions")] = storedList(list);
  }

  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<RecordingTray> tray = std::make_shared<RecordingTray>();
  std::map<QString, Subscription> served;
  std::vector<QString> downloads;
  std::vector<Json> latencyRequests;
  std::map<QString, std::deque<QVariant>> answers;
  std::vector<std::pair<QString, QVariantMap>> dialogs;
  // Declared last and therefore destroyed first, while the fakes that its callbacks reach through
  // the fixture still exist.
  std::unique_ptr<HomeController> home;
};

}  // namespace quillon::testing
