// The WireGuard runtime's slot rules on the real ClientApi against a service answering by
// route, with the engine's WireGuard methods answered by a recording stand-in.

#include "app/home/wireguard_runtime.h"

#include <gtest/gtest.h>

#include <set>

#include "app/errors/errors.h"
#include "app/wireguard/wireguard_config.h"
#include "client_api_support.h"
#include "model_cases.h"
#include "wait.h"

namespace quillon {
namespace {

using testing::failureOf;
using testing::q;
using testing::settle;
using testing::spinUntil;

const std::string kDevice(43, 'D');
const std::string kOtherDevice(43, 'E');
const std::string kInstallation(43, 'I');

// The default access token A1 is the one the tests later expect the engine to receive with the
// binding.
std::string sessionOf(const std::string& device, const std::string& access = "A1") {
  return Json{{"access_token", access}, {"refresh_token", "R1"}, {"device_id", device}}.dump();
}

// The keys are fixed, so each call gives a configuration with the same id, and a test may call it
// twice and still mean one profile.
WireGuardConfig config() {
  const std::string key = QByteArray(32, 'a').toBase64().toStdString();
  const std::string peer = QByteArray(32, 'b').toBase64().toStdString();
  return WireGuardConfig::parse(q(("[Interface]\nPrivateKey = " + key + "\nAddress = 10.7.0.2/32\n[Peer]\nPublicKey = " +
                                   peer + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 192.0.2.1:51820\n")
                                      .c_str()));
}

// The account id is the number 7 here; the runtime stores it as the string "7", which is the form
// the tests compare with.
std::string listing(const std::string& profiles) { return R"({"account_id":7,"profiles":)" + profiles + "}"; }

// Stands in for the engine: it records the calls in order and answers from the fields below, which
// a test sets beforehand. A method named in failing is still recorded but answered with an
// EngineCallError.
struct FakeEngine {
  std::vector<std::pair<QString, Json>> calls;
  QString proxyState = QStringLiteral("disconnected");
  Json bindingStatus = Json{{"stopped", false}};
  QString wireguardState = QStringLiteral("connected");
  std::set<QString> failing;

  // Gives the arguments in call order, so [0] is the first call and back() the latest. A call
  // without arguments appears as a null Json.
  std::vector<Json> argumentsOf(const char* method) const {
    std::vector<Json> found;
    for (const auto& [m, a] : calls)
      if (m == q(method)) found.push_back(a);
    return found;
  }
  // Tests use this to check order across methods, such as the proxy being stopped before WireGuard
  // starts.
  std::vector<QString> methods() const {
    std::vector<QString> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }

  // Answers arrive on a later turn of the loop, as the engine's do.
  WireGuardRuntime::Invoke invoke() {
    // Captures the FakeEngine by pointer, so it must outlive the runtime's use of it; TearDown
    // resets the runtime while the fixture still exists.
    return [this](QString method, std::optional<Json> arguments) -> async::Future<Json> {
      calls.emplace_back(method, arguments.value_or(Json()));
      async::Promise<Json> answer;
      // The verdict and the result are fixed when the call is made. A test that changes a field
      // afterwards affects later calls, not an answer already on its way.
      const bool refused = failing.contains(method);
      Json result;
      if (method == u"status") result = Json{{"state", toUtf8(proxyState)}};
      // The state changes even if disconnect is listed in failing, because the refusal applies
      // only to the answer.
      if (method == u"disconnect") proxyState = QStringLiteral("disconnected");
      if (method == u"wireguardBindingStatus") result = bindingStatus;
      if (method == u"wireguardStatus") result = Json{{"state", toUtf8(wireguardState)}};
      // The posted task holds its own copy of the promise, which keeps the answer alive after this
      // function has returned the future.
      async::post([answer, refused, result]() mutable {
        if (refused)
          answer.fail(EngineCallError(QStringLiteral("vpn"), QStringLiteral("refused")));
        else
          answer.resolve(result);
      });
      return answer.future();
    };
  }
};

// WireGuardRuntime is used through static functions, so its state outlives a test. The fixture
// therefore resets it on both sides and gives it a fresh engine, storage and clock.
class WireGuardRuntimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::MemoryStorage> storage = std::make_shared<testing::MemoryStorage>();
  testing::FakeService service;
  FakeEngine engine;
  std::unique_ptr<ClientApi> api;
  // The runtime's clock reads this value, in microseconds, so time stands still until a test moves
  // it.
  DateTime now{1'000'000'000'000};

  void SetUp() override {
    // The reset comes first, before the engine, storage and clock of this test are installed.
    WireGuardRuntime::reset();
    WireGuardRuntime::useEngine(engine.invoke());
    WireGuardRuntime::useStorage(storage);
    WireGuardRuntime::useClock([this] { return now; });
    // Set in advance so that the installation in a stored binding can be compared with a known
    // value.
    storage->values[QStringLiteral("installation-id")] = q(kInstallation.c_str());
    api = std::make_unique<ClientApi>(storage, service.control());
    signIn(kDevice);
  }
  void TearDown() override {
    // Answers already posted must run before the reset, or they would arrive in the next test's
    // runtime.
    testing::drain();
    WireGuardRuntime::reset();
  }

  void signIn(const std::string& device) { ASSERT_TRUE(settle(api->save(Json::parse(sessionOf(device))))); }

  // Reads the storage directly and not through the runtime, so it shows what a restart would find.
  // An absent key gives no value.
  std::optional<Json> stored(const char* key) const {
    auto it = storage->values.find(q(key));
    if (it == storage->values.end()) return std::nullopt;
    return Json::parse(it->second.toStdString());
  }

  // The generation is read at the moment of the call, so this connect is current unless something
  // newer starts after it.
  async::Future<void> connectAccount(const char* slot = "5") {
    return WireGuardRuntime::connect(config(), true, api.get(), WireGuardRuntime::generation(),
                                     QStringLiteral("account:") + q(slot), false);
  }
  // Waits until the background claim and release work has nothing more to do.
  bool quiet() {
    // The extra drain runs only if the wait succeeded. It gives late answers a chance to start new
    // work before the test checks that nothing happened.
    return spinUntil([] { return !WireGuardRuntime::busy(); }) && (testing::drain(50), true);
  }
};

TEST_F(WireGuardRuntimeTest, LocalProfileConnectsWithoutTheServiceAndStopRemovesItsOrigin) {
  const WireGuardConfig c = config();
  // A null ClientApi is enough for a local profile. The final true is the kill switch, which
  // reaches the engine as killSwitch.
  ASSERT_TRUE(settle(WireGuardRuntime::connect(c, false, nullptr, WireGuardRuntime::generation(),
                                               QStringLiteral("local:") + c.id(), true)));
  const auto connects = engine.argumentsOf("wireguardConnect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0], (Json{{"configuration", toUtf8(c.configuration())}, {"killSwitch", true}}));
  EXPECT_EQ(stored(kWireGuardOriginKey), (Json{{"origin", "local"}, {"id", toUtf8(QStringLiteral("local:") + c.id())}}));
  // Waiting first makes the empty call list mean something: a claim running in the background
  // would have shown up by now.
  ASSERT_TRUE(quiet());
  EXPECT_TRUE(service.calls.empty());

  ASSERT_TRUE(settle(WireGuardRuntime::stop(api.get())));
  EXPECT_FALSE(stored(kWireGuardOriginKey));
  EXPECT_FALSE(WireGuardRuntime::activeId());
  EXPECT_FALSE(WireGuardRuntime::releasePending());
  EXPECT_TRUE(service.calls.empty());
}

// Follows one slot through its whole life: connect, claim, binding given to the engine, stop,
// release. The version v1 from the claim's answer has to travel through to the body of the
// release.
TEST_F(WireGuardRuntimeTest, AccountSlotIsClaimedBoundAndReleasedAfterStop) {
  service.on("/wireguard", 200, listing(R"([{"id":5,"state":"available","ownership":{"state":"free"}}])"));
  service.on("/wireguard/5/claim", 200, R"({"ownership":{"state":"mine","version":"v1"}})");
  service.on("/wireguard/5/release", 200, R"({"ownership":{"state":"free"}})");
  ASSERT_TRUE(settle(connectAccount()));
  // The claim runs after connect has already completed, so the binding has to be waited for.
  ASSERT_TRUE(spinUntil([&] { return !engine.argumentsOf("wireguardBinding").empty(); }));
  EXPECT_EQ(engine.argumentsOf("wireguardBinding")[0],
            (Json{{"slot", "5"}, {"version", "v1"}, {"token", "A1"}, {"owner", kDevice}}));
  // The slot is listed under releases as soon as it is claimed, with pending false. After a crash
  // the record therefore still says what to give back, while releasePending stays false as long as
  // the tunnel is meant to run.
  EXPECT_EQ(stored(kWireGuardBindingKey),
            (Json{{"owner", kDevice},
                  {"account", "7"},
                  {"installation", kInstallation},
                  {"pending", false},
                  {"releases", {{{"slot", "5"}, {"version", "v1"}}}}}));
  EXPECT_FALSE(stored(kWireGuardClaimKey));
  EXPECT_FALSE(WireGuardRuntime::releasePending());

  ASSERT_TRUE(settle(WireGuardRuntime::stop(api.get())));
  // The release goes on after stop has completed; the stored binding disappears once the service
  // has confirmed it.
  ASSERT_TRUE(spinUntil([&] { return !stored(kWireGuardBindingKey).has_value(); }));
  EXPECT_EQ(service.count("/wireguard/5/release"), 1);
  EXPECT_EQ(service.calls.back().body, (Json{{"version", "v1"}}));
  EXPECT_EQ(engine.argumentsOf("wireguardBinding").back(), (Json{{"clear", true}}));
  EXPECT_FALSE(WireGuardRuntime::releasePending());
}

TEST_F(WireGuardRuntimeTest, ClaimRefusedWithAListedCodeStopsTheTunnelAndShowsWhy) {
  struct Refusal {
    const char* code;
    const char* text;
  };
  const std::vector<Refusal> table = {
      {"wireguard_device_busy",
       "Конфиг занят другим устройством. Отключите WireGuard на нём и освободите конфиг, затем попробуйте снова."},
      {"wireguard_other_slot_owned",
       "На этом устройстве уже занят другой конфиг. Отключите VPN и освободите прежний слот."},
      {"wireguard_installation_required", "Для привязки конфига войдите в аккаунт заново на этом устройстве."},
  };
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.code);
    // Starts the runtime afresh for each code. TearDown comes before SetUp because the fixture has
    // already run SetUp once, and the last SetUp is matched by the fixture's own TearDown.
    TearDown();
    // The engine, service and storage are kept between rounds, so recorded calls and unused
    // answers have to be cleared by hand.
    engine.calls.clear();
    service.calls.clear();
    service.answers.clear();
    SetUp();
    service.on("/wireguard", 200, listing("[]"));
    service.on("/wireguard/5/claim", 409, std::string(R"({"error":")") + r.code + R"("})");
    // The connect itself succeeds; the refusal arrives later and has to take down a tunnel that is
    // already up.
    ASSERT_TRUE(settle(connectAccount()));
    ASSERT_TRUE(spinUntil([] { return WireGuardRuntime::claimError().has_value(); }));
    EXPECT_EQ(*WireGuardRuntime::claimError(), q(r.text));
    EXPECT_EQ(engine.methods().back(), QStringLiteral("wireguardDisconnect"));
    ASSERT_TRUE(quiet());
    EXPECT_FALSE(stored(kWireGuardClaimKey));
    EXPECT_FALSE(stored(kWireGuardBindingKey));
    EXPECT_FALSE(stored(kWireGuardOriginKey));
    // The claim was refused, so there is no slot to give back.
    EXPECT_EQ(service.count("/wireguard/5/release"), 0);
  }
}

TEST_F(WireGuardRuntimeTest, ClaimThatFailsOtherwiseStaysForALaterMaintain) {
  service.on("/wireguard", 200, listing("[]"));
  // The two answers to the claim are used in turn: the first attempt gets 503, the one made by
  // maintain gets v9.
  service.on("/wireguard/5/claim", 503, R"({"error":"temporarily_unavailable"})");
  service.on("/wireguard/5/claim", 200, R"({"ownership":{"state":"mine","version":"v9"}})");
  ASSERT_TRUE(settle(connectAccount()));
  ASSERT_TRUE(spinUntil([&] { return service.count("/wireguard/5/claim") == 1; }));
  ASSERT_TRUE(quiet());
  // The claim stays stored and marked as sent, so a later maintain can take it up again.
  EXPECT_EQ(stored(kWireGuardClaimKey).value().value("sent", false), true);
  EXPECT_FALSE(WireGuardRuntime::claimError());
  // A temporary failure is no reason to stop the tunnel: the last engine call is still the
  // connect.
  EXPECT_EQ(engine.methods().back(), QStringLiteral("wireguardConnect"));

  ASSERT_TRUE(settle(WireGuardRuntime::maintain(api.get())));
  ASSERT_TRUE(spinUntil([&] { return stored(kWireGuardBindingKey).has_value(); }));
  EXPECT_EQ((*stored(kWireGuardBindingKey))["releases"], (Json{{{"slot", "5"}, {"version", "v9"}}}));
  EXPECT_FALSE(stored(kWireGuardClaimKey));
}

TEST_F(WireGuardRuntimeTest, StopWhileTheClaimIsInFlightReleasesOnlyTheClaimedSlot) {
  service.on("/wireguard", 200, listing("[]"));
  // The service counts the request at once but holds the answer until the gate is resolved, which
  // leaves time to stop in between.
  async::Promise<void> gate = service.held("/wireguard/5/claim", 200, R"({"ownership":{"state":"mine","version":"v1"}})");
  ASSERT_TRUE(settle(connectAccount()));
  ASSERT_TRUE(spinUntil([&] { return service.count("/wireguard/5/claim") == 1; }));
  // What the service holds by the time the drain asks.
  service.answers["/wireguard"].clear();
  // Slot 6 also belongs to this device. It is listed to catch a release that gives back whatever
  // the service reports as ours.
  service.on("/wireguard", 200,
             listing(R"([{"id":5,"state":"available","ownership":{"state":"mine","version":"v1"}},)"
                     R"({"id":6,"state":"available","ownership":{"state":"mine","version":"v4"}}])"));
  service.on("/wireguard/5/release", 200, R"({"ownership":{"state":"free"}})");
  ASSERT_TRUE(settle(WireGuardRuntime::stop(api.get())));
  EXPECT_TRUE(WireGuardRuntime::releasePending());
  // The claim's answer, which carries the version, has not come yet. The record therefore names
  // the slot to look up, and the version v1 comes from the list.
  EXPECT_EQ((*stored(kWireGuardBindingKey))["discover_slot"], "5");
  // The release waits for the claim task; its late answer finds the claim gone and binds nothing.
  gate.resolve();
  ASSERT_TRUE(spinUntil([&] { return !stored(kWireGuardBindingKey).has_value(); }));
  EXPECT_EQ(service.count("/wireguard/5/release"), 1);
  EXPECT_EQ(service.count("/wireguard/6/release"), 0);
  ASSERT_TRUE(quiet());
  EXPECT_FALSE(stored(kWireGuardBindingKey));
  // Either the engine was never given a binding, or the last thing it heard was to clear it.
  EXPECT_TRUE(engine.argumentsOf("wireguardBinding").empty() ||
              engine.argumentsOf("wireguardBinding").back() == (Json{{"clear", true}}));
}

TEST_F(WireGuardRuntimeTest, ReleaseAnsweredBindingChangedCountsAsDone) {
  // The service says the binding is no longer the one being released, so there is nothing left to
  // give back and the record can go.
  service.on("/wireguard/5/release", 409, R"({"error":"wireguard_binding_changed"})");
  ASSERT_TRUE(settle(WireGuardRuntime::release(api.get(), QStringLiteral("5"), QStringLiteral("v1"))));
  ASSERT_TRUE(spinUntil([&] { return !stored(kWireGuardBindingKey).has_value(); }));
  EXPECT_FALSE(WireGuardRuntime::releasePending());
  // With nothing pending, ensureReleased completes without another attempt.
  EXPECT_TRUE(settle(WireGuardRuntime::ensureReleased(api.get())));
}

TEST_F(WireGuardRuntimeTest, PendingReleaseLeftByAnEarlierRunFinishesAfterRestore) {
  storage->values[q(kWireGuardBindingKey)] =
      q(Json{{"owner", kDevice}, {"account", "7"}, {"installation", kInstallation}, {"pending", true},
             {"releases", {{{"slot", "5"}, {"version", "v1"}}}}}
            .dump()
            .c_str());
  storage->values[q(kWireGuardOriginKey)] = QStringLiteral("account");  // the older form
  // Refused until the third maintain: the one after restore and its quick retry, ensureReleased.
  for (int i = 0; i < 3; ++i) service.on("/wireguard/5/release", 503, R"({"error":"temporarily_unavailable"})");
  service.on("/wireguard/5/release", 200, R"({"ownership":{"state":"free"}})");
  // Loads the stored record into the runtime, so the pending release is known before the service
  // is contacted.
  ASSERT_TRUE(settle(WireGuardRuntime::restore()));
  EXPECT_TRUE(WireGuardRuntime::releasePending());
  EXPECT_TRUE(WireGuardRuntime::accountOrigin());
  // The tunnel stopped while the app was away.
  engine.bindingStatus = Json{{"stopped", true}};
  ASSERT_TRUE(settle(WireGuardRuntime::maintain(api.get())));
  EXPECT_FALSE(WireGuardRuntime::accountOrigin());
  EXPECT_FALSE(stored(kWireGuardOriginKey));
  EXPECT_TRUE(WireGuardRuntime::releasePending());  // the first attempt was refused
  // One maintain makes two attempts, the first and its quick retry, and both use up a 503.
  EXPECT_EQ(service.count("/wireguard/5/release"), 2);
  EXPECT_EQ(failureOf<ApiError>(WireGuardRuntime::ensureReleased(api.get())).error(),
            QStringLiteral("wireguard_release_pending"));
  // Within 15 seconds maintain does nothing; after that the release is tried again.
  ASSERT_TRUE(settle(WireGuardRuntime::maintain(api.get())));
  EXPECT_EQ(service.count("/wireguard/5/release"), 3);  // ensureReleased's own attempt
  // Moves the clock 16 seconds on, just past the 15-second pause. The next attempt then gets the
  // fourth answer, the 200.
  now = DateTime{now.micros + 16'000'000};
  ASSERT_TRUE(settle(WireGuardRuntime::maintain(api.get())));
  ASSERT_TRUE(spinUntil([] { return !WireGuardRuntime::releasePending(); }));
  EXPECT_FALSE(stored(kWireGuardBindingKey));
}

// The record belongs to another device id than the session's, as after signing in again. It may be
// released only if /me gives the stored account and the installation id matches too.
TEST_F(WireGuardRuntimeTest, PendingReleaseIsTakenOverOnlyForTheSameAccountAndInstallation) {
  struct Case {
    const char* name;
    std::string installation;
    const char* meId;
    bool released;
  };
  const std::vector<Case> table = {
      {"same account and installation", kInstallation, "7", true},
      {"another account", kInstallation, "8", false},
      {"another installation", std::string(43, 'J'), "7", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    TearDown();
    service.calls.clear();
    service.answers.clear();
    // A case that does not release leaves its record behind, so it is removed before the next
    // round signs in.
    storage->values.erase(q(kWireGuardBindingKey));
    SetUp();
    storage->values[q(kWireGuardBindingKey)] =
        q(Json{{"owner", kOtherDevice}, {"account", "7"}, {"installation", c.installation}, {"pending", true},
               {"releases", {{{"slot", "5"}, {"version", "v1"}}}}}
              .dump()
              .c_str());
    // The id goes into the JSON as a bare number, while the stored account is the string "7", so
    // the comparison has to bridge the two forms.
    service.on("/me", 200, std::string(R"({"id":)") + c.meId + "}");
    service.on("/wireguard/5/release", 200, R"({"ownership":{"state":"free"}})");
    ASSERT_TRUE(settle(WireGuardRuntime::restore()));
    ASSERT_TRUE(settle(WireGuardRuntime::maintain(api.get())));
    ASSERT_TRUE(quiet());
    EXPECT_EQ(service.count("/wireguard/5/release"), c.released ? 1 : 0);
    EXPECT_EQ(WireGuardRuntime::releasePending(), !c.released);
    if (!c.released) {
      EXPECT_EQ(failureOf<ApiError>(WireGuardRuntime::ensureReleased(api.get())).message(),
                QStringLiteral("WireGuard отключён, освобождение слота ожидается"));
      // The refused record keeps its former owner, so that owner can still finish the release.
      EXPECT_EQ((*stored(kWireGuardBindingKey))["owner"], kOtherDevice);
    }
  }
}

TEST_F(WireGuardRuntimeTest, NewerTransitionCancelsAnOlderConnect) {
  const WireGuardConfig c = config();
  const QString key = QStringLiteral("local:") + c.id();
  // Read before either connect starts, so the first one is current when it is made.
  const int read = WireGuardRuntime::generation();
  const async::Future<void> first = WireGuardRuntime::connect(c, false, nullptr, read, key, false);
  // The first connect has already advanced the generation, so it has to be read again here;
  // passing the older value would cancel this one as well.
  const async::Future<void> second = WireGuardRuntime::connect(c, false, nullptr, WireGuardRuntime::generation(), key, false);
  EXPECT_EQ(failureOf<ApiError>(first).message(), QStringLiteral("Подключение отменено."));
  EXPECT_TRUE(settle(second));
  // The cancelled connect must give up before it reaches the engine, so there is one call and not
  // two.
  EXPECT_EQ(engine.argumentsOf("wireguardConnect").size(), 1u);
  // A connect prepared before a stop is cancelled too.
  const int stale = WireGuardRuntime::generation();
  ASSERT_TRUE(settle(WireGuardRuntime::stop()));
  EXPECT_EQ(failureOf<ApiError>(WireGuardRuntime::connect(c, false, nullptr, stale, key, false)).message(),
            QStringLiteral("Подключение отменено."));
}

TEST_F(WireGuardRuntimeTest, AccountConnectNeedsAnAccountKeyAndASession) {
  const WireGuardConfig c = config();
  // An account connect takes its slot from a key of the form "account:5". The key local:x names
  // none, so the connect fails before the engine is asked.
  EXPECT_EQ(failureOf<ApiError>(WireGuardRuntime::connect(c, true, api.get(), WireGuardRuntime::generation(),
                                                          QStringLiteral("local:x"), false))
                .message(),
            QStringLiteral("Не удалось проверить занятость конфига. Повторите подключение."));
  // Without a session the same call that works elsewhere fails with 401, which lets the caller
  // tell a missing sign-in from a busy slot.
  ASSERT_TRUE(settle(api->clear()));
  const ApiError e = failureOf<ApiError>(connectAccount());
  EXPECT_EQ(e.message(), QStringLiteral("Войдите в аккаунт."));
  EXPECT_EQ(e.statusCode(), 401);
  EXPECT_TRUE(engine.argumentsOf("wireguardConnect").empty());
}

TEST_F(WireGuardRuntimeTest, ConnectTakesTheProxyTunnelDownAndAFailedConnectLeavesNothingBehind) {
  engine.proxyState = QStringLiteral("connected");
  // The refusal comes at the last step, after the proxy is already down and the claim and origin
  // may have been stored, so all of that has to be undone.
  engine.failing.insert(QStringLiteral("wireguardConnect"));
  service.on("/wireguard", 200, listing("[]"));
  EXPECT_EQ(failureOf<EngineCallError>(connectAccount()).code(), QStringLiteral("vpn"));
  const std::vector<QString> methods = engine.methods();
  // Guards the indexing below. The four calls are status, disconnect, wireguardConnect and the
  // wireguardDisconnect that cleans up.
  ASSERT_GE(methods.size(), 4u);
  EXPECT_EQ(methods[0], QStringLiteral("status"));
  EXPECT_EQ(methods[1], QStringLiteral("disconnect"));
  EXPECT_EQ(methods.back(), QStringLiteral("wireguardDisconnect"));
  ASSERT_TRUE(quiet());
  EXPECT_FALSE(stored(kWireGuardClaimKey));
  EXPECT_FALSE(stored(kWireGuardOriginKey));
  // The claim is sent only once the tunnel is up, so a failed connect never occupies the slot at
  // the service.
  EXPECT_EQ(service.count("/wireguard/5/claim"), 0);
}

TEST_F(WireGuardRuntimeTest, ProxyConnectStopsWireGuardFirstAndQueuesItsRelease) {
  service.on("/wireguard", 200, listing("[]"));
  service.on("/wireguard/5/claim", 200, R"({"ownership":{"state":"mine","version":"v1"}})");
  // Holding the release open shows that the proxy does not wait for the service: it starts while
  // the release is still pending.
  async::Promise<void> gate = service.held("/wireguard/5/release", 200, R"({"ownership":{"state":"free"}})");
  ASSERT_TRUE(settle(connectAccount()));
  // Until the binding is stored there is no version to release, and the test would exercise the
  // path of an unfinished claim instead.
  ASSERT_TRUE(spinUntil([&] { return stored(kWireGuardBindingKey).has_value(); }));
  bool proxyStarted = false;
  ASSERT_TRUE(settle(WireGuardRuntime::connectProxyTunnel([&] {
    // The checks inside the callback count for nothing if it never runs, so the flag is tested
    // afterwards.
    proxyStarted = true;
    EXPECT_EQ(engine.methods().back(), QStringLiteral("wireguardDisconnect"));
    EXPECT_TRUE(WireGuardRuntime::releasePending());
    return async::ready();
  })));
  EXPECT_TRUE(proxyStarted);
  gate.resolve();
  ASSERT_TRUE(spinUntil([] { return !WireGuardRuntime::releasePending(); }));
}

TEST_F(WireGuardRuntimeTest, ReleaseOfAnotherSlotWhileAnAccountTunnelRunsIsRefused) {
  service.on("/wireguard", 200, listing("[]"));
  service.on("/wireguard/5/claim", 200, R"({"ownership":{"state":"mine","version":"v1"}})");
  ASSERT_TRUE(settle(connectAccount()));
  // Slot 5 carries the running tunnel, so a request to release slot 6 is refused with 409 and the
  // user is told to disconnect first.
  const ApiError e = failureOf<ApiError>(WireGuardRuntime::release(api.get(), QStringLiteral("6"), QStringLiteral("v3")));
  EXPECT_EQ(e.message(), QStringLiteral("Отключите WireGuard перед очисткой старой привязки."));
  EXPECT_EQ(e.statusCode(), 409);
}

}  // namespace
}  // namespace quillon
