/*
 * Writes timed lines about the steps of an exchange. Whether a trace is active is settled once,
 * when it is made; after that an event either returns at once or formats one line and hands it to
 * the writer.
 */
#include "control/control_trace.h"

#include <unistd.h>

#include <cstdlib>

namespace quillon::control {

namespace {

// Read anew for each trace, so a change of the variable affects traces made later, not those
// already running.
bool traceWanted(std::string_view label) {
  const char* value = std::getenv("QUILLON_CONTROL_TRACE");
  if (value == nullptr || std::string_view(value) != "1") return false;
  return label == "dns" || label == "api";
}

// One write per line, so lines of exchanges running side by side never interleave.
void writeStandardError(std::string_view line) {
  // A short write continues with the remainder. On an error the rest of the line is dropped, so
  // tracing cannot fail an exchange.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string controlTraceLine(std::string_view label, std::string_view event, long long elapsedMs, bool failed) {
  std::string line = "CONTROL_TRACE ";
  line += label;
  line += ' ';
  line += event;
  line += " elapsed_ms=";
  line += std::to_string(elapsedMs);
  // The newline is part of the line, so the writer gets text and line end in one call.
  line += failed ? " failed=true\n" : " failed=false\n";
  return line;
}

ControlTrace::ControlTrace(std::string label, Writer writer, bool active)
    : label_(std::move(label)), writer_(std::move(writer)), active_(active), start_(std::chrono::steady_clock::now()) {}

std::shared_ptr<ControlTrace> ControlTrace::controlTraceContext(std::string_view label) {
  return controlTraceTo(label, writeStandardError);
}

std::shared_ptr<ControlTrace> ControlTrace::controlTraceTo(std::string_view label, Writer writer) {
  auto trace = std::make_shared<ControlTrace>(std::string(label), std::move(writer), traceWanted(label));
  trace->event("start");
  return trace;
}

void ControlTrace::event(std::string_view name, bool failed) {
  if (!active_) return;
  // The steady clock keeps the figure free of wall-clock changes, and the cast cuts off fractions:
  // 1.9 ms is written as 1.
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  writer_(controlTraceLine(label_, name, static_cast<long long>(elapsed), failed));
}

}  // namespace quillon::control
