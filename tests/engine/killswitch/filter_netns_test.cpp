// Our filtering layer on the real kernel, driven from a thread that lives in a lab namespace:
// weights decide the order inside a chain, deletion by key, and that the table belongs to
// the session and to no one else.

#include "killswitch/filter_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netns_lab.h"
#include "ruleset_listing.h"
#include "support/require.h"

namespace quillon::killswitch::testing {
namespace {

using namespace std::chrono_literals;

class FilterNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE(NetnsLab::available(), "root and ip netns, for namespaces of the test's own");
    lab_ = std::make_unique<NetnsLab>();
    ASSERT_TRUE(lab_->ready()) << "could not build the namespaces";
  }

  // Runs `body` on a thread of its own inside the client namespace; only that thread moves.
  void inClient(const std::function<void()>& body) {
    std::thread worker([&] {
      const std::string path = "/run/netns/" + lab_->client();
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const int moved = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      ASSERT_EQ(moved, 0);
      body();
    });
    worker.join();
  }

  std::unique_ptr<NetnsLab> lab_;
};

Rule named(const std::string& name, std::uint16_t weight, SublayerKey sublayer) {
  return Rule{name, Layer::connectV4, sublayer, weight, {}, Action::permit};
}

TEST_F(FilterNetnsTest, WeightsDecideTheOrderInsideAChain) {
  inClient([&] {
    NftFilter filter;
    auto session = filter.openSession("Quillon kill switch");
    ASSERT_TRUE(session.ok()) << session.error().text();
    auto sublayer = (*session)->addSublayer("Quillon kill switch", 65535);
    ASSERT_TRUE(sublayer.ok()) << sublayer.error().text();

    std::map<std::string, RuleKey> keys;
    for (const auto& [name, weight] : std::vector<std::pair<std::string, std::uint16_t>>{
             {"w1", 1}, {"w100a", 100}, {"w50", 50}, {"w100b", 100}, {"w200", 200}}) {
      auto key = (*session)->addRule(named(name, weight, *sublayer));
      ASSERT_TRUE(key.ok()) << key.error().text();
      keys.emplace(name, *key);
    }
    const std::string chain = "sublayer1_connect_v4";
    auto listing = listRuleset(lab_->client());
    EXPECT_EQ(listing.namesIn(chain), (std::vector<std::string>{"w200", "w100a", "w100b", "w50", "w1"}));
    EXPECT_NE(listing.hooks[chain].find("hook output priority mangle"), std::string::npos)
        << listing.hooks[chain];
    EXPECT_NE(listing.hooks["sublayer1_recv_accept_v4"].find("hook input"), std::string::npos);

    ASSERT_TRUE((*session)->deleteRule(keys.at("w100a")).ok());
    ASSERT_TRUE((*session)->addRule(named("w75", 75, *sublayer)).ok());
    listing = listRuleset(lab_->client());
    EXPECT_EQ(listing.namesIn(chain), (std::vector<std::string>{"w200", "w100b", "w75", "w50", "w1"}));

    // A key that was deleted is not deleted twice, nor is a key that never existed.
    EXPECT_FALSE((*session)->deleteRule(keys.at("w100a")).ok());
    EXPECT_FALSE((*session)->deleteRule(RuleKey{999999}).ok());
    EXPECT_FALSE((*session)->addRule(named("w1", 1, SublayerKey{42})).ok());

    ASSERT_TRUE((*session)->close().ok());
    EXPECT_FALSE(listRuleset(lab_->client()).mentionsUs);
  });
}

TEST_F(FilterNetnsTest, OnlyTheSessionMayChangeItsTable) {
  inClient([&] {
    NftFilter filter;
    auto session = filter.openSession("Quillon kill switch");
    ASSERT_TRUE(session.ok()) << session.error().text();
    auto sublayer = (*session)->addSublayer("Quillon kill switch", 65535);
    ASSERT_TRUE(sublayer.ok());
    ASSERT_TRUE((*session)->addRule(named("Quillon: kept", 100, *sublayer)).ok());

    // Other programs, and another filter of the same process, can neither remove nor take it.
    EXPECT_NE(lab_->runIn(lab_->client(), {"nft", "delete", "table", "inet", "quillon"}), 0);
    (void)lab_->runIn(lab_->client(), {"nft", "flush", "ruleset"});
    NftFilter other;
    EXPECT_FALSE(other.openSession("Quillon kill switch").ok());
    EXPECT_EQ(listRuleset(lab_->client()).namesIn("sublayer1_connect_v4"),
              std::vector<std::string>{"Quillon: kept"});
  });
}

TEST_F(FilterNetnsTest, ADroppedSessionTakesItsTableAndANewOneCanOpen) {
  inClient([&] {
    NftFilter filter;
    {
      auto session = filter.openSession("Quillon kill switch");
      ASSERT_TRUE(session.ok());
      ASSERT_TRUE((*session)->addSublayer("Quillon kill switch", 65535).ok());
      EXPECT_TRUE(listRuleset(lab_->client()).tablePresent);
    }
    EXPECT_FALSE(listRuleset(lab_->client()).mentionsUs);
    auto again = filter.openSession("Quillon kill switch");
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_TRUE(listRuleset(lab_->client()).tablePresent);
    ASSERT_TRUE((*again)->close().ok());
    EXPECT_FALSE((*again)->addSublayer("Quillon kill switch", 1).ok());
  });
}

}  // namespace
}  // namespace quillon::killswitch::testing
