#pragma once
// The app's end of the engine's request channel: one engine process, request ids, the
// requests waiting for their replies, the time limit, and what happens when the engine ends.

#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "app/async/future.h"
#include "app/desktop/engine_process.h"
#include "app/model/json.h"

namespace quillon {

class DesktopHelperClient {
 public:
  explicit DesktopHelperClient(EngineLauncher launcher, std::chrono::milliseconds timeout = std::chrono::seconds(55));
  ~DesktopHelperClient();
  DesktopHelperClient(const DesktopHelperClient&) = delete;
  DesktopHelperClient& operator=(const DesktopHelperClient&) = delete;

  // The engine's result (null when it sends none). Fails with EngineCallError, the start
  // failure, StateError or TimeoutError.
  async::Future<Json> invoke(QString method, std::optional<Json> arguments = std::nullopt);

 private:
  async::Future<void> _start();
  async::Future<void> ensureRunning();
  void handleLine(const QByteArray& line);
  void handleExit(EngineProcess* which);

  EngineLauncher _launcher;
  std::shared_ptr<EngineProcess> _process;
  std::optional<async::Future<void>> _starting;
  int64_t _nextId = 0;
  std::map<int64_t, async::Promise<Json>> _pending;
  bool _exited = false;

  std::chrono::milliseconds _timeout;
  // Lets callbacks of a process outlive this client harmlessly.
  std::shared_ptr<DesktopHelperClient*> _self;
};

}  // namespace quillon
