#pragma once
// Runs the engine program with piped standard streams, as the app does.

#include <string>

namespace quillon::testing {

struct EngineRun {
  std::string output;  // everything the engine wrote to standard output
  int exitCode = -1;   // -1 when it did not exit in time (it is then killed)
};

// Writes `input` to the engine's standard input and collects its output until it exits.
// Standard input is closed after the input unless `keepInputOpen`, in which case the engine
// has to end by itself.
EngineRun runEngine(const std::string& input, bool keepInputOpen = false, int timeoutSeconds = 30);

}  // namespace quillon::testing
