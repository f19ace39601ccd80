#pragma once
// An instance of the core for a test: these outbounds (JSON objects, comma-separated), started
// on `ex`. Null, with the failure added to the test, when the configuration or the start fails.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "core/config/document.h"
#include "core/instance.h"

namespace quillon::core::test {

inline InstancePtr startInstanceWith(boost::asio::any_io_executor ex, const std::string& outboundJson,
                                     InstanceOptions options = {}) {
  auto config = loadConfig(R"({"outbounds":[)" + outboundJson + "]}");
  EXPECT_TRUE(config) << config.error().text();
  if (!config) return nullptr;
  auto instance = Instance::create(ex, *config, options);
  EXPECT_TRUE(instance) << instance.error().text();
  if (!instance) return nullptr;
  EXPECT_TRUE((*instance)->start());
  return *instance;
}

}  // namespace quillon::core::test
