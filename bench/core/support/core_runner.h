#pragma once
// This core beside the reference in a benchmark: an io_context on a thread of its own, as the
// engine runs it, and instances made from outbound JSON. At the end every instance is closed
// and the thread joined.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/instance.h"

namespace quillon::core::bench {

class CoreRunner {
 public:
  CoreRunner();
  ~CoreRunner();
  CoreRunner(const CoreRunner&) = delete;
  CoreRunner& operator=(const CoreRunner&) = delete;

  // An instance with these outbounds (JSON objects, comma-separated), started; null, with the
  // reason on stderr, when the configuration or the start fails.
  InstancePtr start(const std::string& outbounds);

  boost::asio::io_context& io() { return io_; }
  // Runs `task` on the core's thread and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread worker_;
  std::vector<InstancePtr> instances_;
};

}  // namespace quillon::core::bench
