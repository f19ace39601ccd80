/*
 * Turns outbound JSON into a running instance: parse, create on the runner's executor, start. Only
 * an instance that started is kept, so the destructor closes just those.
 */
#include "core_runner.h"

#include <cstdio>

#include "core/config/document.h"

namespace quillon::core::bench {

// Members initialise in declaration order, so the guard exists before the thread starts; without
// it io_.run() could return at once for want of work.
CoreRunner::CoreRunner() : guard_(boost::asio::make_work_guard(io_)), worker_([this] { io_.run(); }) {}

CoreRunner::~CoreRunner() {
  // run() blocks on a future that the worker completes, so the closes must come before the guard
  // is released.
  for (auto& instance : instances_) run(instance->close());
  guard_.reset();
  worker_.join();
}

InstancePtr CoreRunner::start(const std::string& outbounds) {
  auto config = loadConfig(R"({"outbounds":[)" + outbounds + "]}");
  if (!config) {
    std::fprintf(stderr, "config: %s\n", config.error().text().c_str());
    return nullptr;
  }
  auto instance = Instance::create(io_.get_executor(), *config);
  if (!instance) {
    std::fprintf(stderr, "instance: %s\n", instance.error().text().c_str());
    return nullptr;
  }
  if (auto started = (*instance)->start(); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().text().c_str());
    return nullptr;
  }
  instances_.push_back(*instance);
  return *instance;
}

}  // namespace quillon::core::bench
