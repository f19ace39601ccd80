#pragma once
// The optional trace of control exchanges on standard error, switched on by
// QUILLON_CONTROL_TRACE=1. One line per step: the label, the event, whole milliseconds since
// the trace began and whether the step failed. Nothing of a request's content is ever written.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillon::control {

class ControlTrace {
 public:
  using Writer = std::function<void(std::string_view line)>;

  // Inactive unless the variable is exactly "1" and the label is "dns" or "api"; an active
  // trace writes its "start" line at once.
  static std::shared_ptr<ControlTrace> controlTraceContext(std::string_view label);
  static std::shared_ptr<ControlTrace> controlTraceTo(std::string_view label, Writer writer);

  // No-ops on an inactive trace. Only the *_done events report a failure.
  void event(std::string_view name, bool failed = false);
  bool active() const { return active_; }

  ControlTrace(std::string label, Writer writer, bool active);

 private:
  std::string label_;
  Writer writer_;
  bool active_;
  std::chrono::steady_clock::time_point start_;
};

// The line of one event, "CONTROL_TRACE <label> <event> elapsed_ms=<n> failed=<true|false>\n".
std::string controlTraceLine(std::string_view label, std::string_view event, long long elapsedMs, bool failed);

}  // namespace quillon::control
