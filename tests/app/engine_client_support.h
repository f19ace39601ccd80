#pragma once
// Launchers for the engine client's tests: the scripted stand-in or the real engine, with a
// count of how many processes were started.

#include <memory>

#include "app/desktop/desktop_helper_client.h"
#include "app/desktop/engine_process.h"

namespace quillon::testing {

struct CountingLauncher {
  std::shared_ptr<int> starts = std::make_shared<int>(0);
  EngineLauncher launcher;
};

inline CountingLauncher countingLauncher(QString program) {
  CountingLauncher c;
  c.launcher = [starts = c.starts, program] {
    ++*starts;
    return startEngineProcess(program, {}, QStringLiteral("/"));
  };
  return c;
}

}  // namespace quillon::testing
