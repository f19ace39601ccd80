// The generated settings header carries the lab's plan in a lab build and the public endpoints
// otherwise; both come out of the CMake configure step, which is what is checked here.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillon/build_settings.h"

namespace {

namespace settings = quillon::settings;

nlohmann::json labPlan() {
  std::ifstream in(QUILLON_LAB_TOPOLOGY);
  return nlohmann::json::parse(in);
}

// CI builds both kinds: the test trees with the lab's settings, the production tree without.
TEST(BuildSettings, LabBuildPointsAtTheLabAndProductionAtThePublicEndpoints) {
  if (settings::kLabSettings) {
    const auto servers = labPlan()["servers"];
    EXPECT_EQ(settings::kServiceHost, servers["service"]["host"].get<std::string>());
    EXPECT_EQ(settings::kResolverAddresses[0], servers["doh1"]["address"].get<std::string>());
    EXPECT_EQ(settings::kResolverAddresses[1], servers["doh2"]["address"].get<std::string>());
    EXPECT_EQ(settings::kResolverURLs[0], servers["doh1"]["url"].get<std::string>());
    EXPECT_EQ(settings::kResolverURLs[1], servers["doh2"]["url"].get<std::string>());
    EXPECT_EQ(settings::kConnectivityCheck204Host, servers["generate204"]["host"].get<std::string>());
    EXPECT_EQ(settings::kConnectivityCheckSuccessHost, servers["success"]["host"].get<std::string>());
  } else {
    EXPECT_EQ(std::string(settings::kServiceHost), "api.quillon.online");
    EXPECT_EQ(std::string(settings::kResolverURLs[0]), "https://1.1.1.1/dns-query");
    EXPECT_EQ(std::string(settings::kResolverURLs[1]), "https://8.8.8.8/dns-query");
    EXPECT_EQ(std::string(settings::kConnectivityCheck204Host), "connectivitycheck.gstatic.com");
    EXPECT_EQ(std::string(settings::kConnectivityCheckSuccessHost), "captive.apple.com");
    EXPECT_EQ(std::string(settings::kDataRoot), "/var/lib/quillon");
  }
}

}  // namespace
