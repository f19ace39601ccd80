#pragma once
// Runs a coroutine to completion on a fresh io_context (optionally with several threads) and
// returns its value; a test that hangs fails after `limit` instead.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillon::testing {

template <class T, class Factory>
T runCoro(Factory&& factory, unsigned threads = 1, std::chrono::seconds limit = std::chrono::seconds(20)) {
  boost::asio::io_context io;
  std::optional<T> value;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, factory(io), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) value = std::move(v);
    io.stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  io.stop();
  for (auto& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
  if (!value) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*value);
}

}  // namespace quillon::testing
