// Runs a proxy core until SIGTERM: `core_runner CONFIG.json OUTBOUND.json...`. Each outbound
// object is built and added after the document's own outbounds. Prints "ready" once started.
// A test program: system tests start it inside a lab namespace.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/build_handler.h"
#include "core/config/document.h"
#include "core/instance.h"

namespace asio = boost::asio;
using namespace quillon::core;

namespace {
// A file that cannot be opened gives an empty text, and it is left to the parser that receives it
// to complain.
std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

// Exit status 2 means wrong usage, 1 means that a setup step failed with its reason on stderr, and
// 0 means a stop by signal.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: core_runner CONFIG.json [OUTBOUND.json...]\n";
    return 2;
  }
  asio::io_context io;
  auto config = loadConfig(readFile(argv[1]));
  if (!config) {
    std::cerr << "config: " << config.error().text() << "\n";
    return 1;
  }
  auto instance = Instance::create(io.get_executor(), *config);
  if (!instance) {
    std::cerr << "create: " << instance.error().text() << "\n";
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    auto handler = buildHandler(**instance, readFile(argv[i]));
    if (!handler) {
      std::cerr << "outbound: " << handler.error().text() << "\n";
      return 1;
    }
    // Outbounds are added before start(), so a bad one ends the program before the core runs.
    if (auto s = (*instance)->outboundManager().addHandler(*handler); !s) {
      std::cerr << "add outbound: " << s.error().text() << "\n";
      return 1;
    }
  }
  if (auto s = (*instance)->start(); !s) {
    std::cerr << "start: " << s.error().text() << "\n";
    return 1;
  }
  // endl also flushes, so a parent process reading through a pipe sees the line at once.
  std::cout << "ready" << std::endl;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](boost::system::error_code, int) {
    // Closing is itself a coroutine and needs the loop, so the loop is stopped only in its
    // completion handler, even if closing threw.
    asio::co_spawn(io, (*instance)->close(), [&](std::exception_ptr) {
      std::cout << "closed" << std::endl;
      io.stop();
    });
  });
  // The pending signal wait keeps run() from returning until stop() is called.
  io.run();
  return 0;
}
