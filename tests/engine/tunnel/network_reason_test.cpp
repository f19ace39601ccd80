/*
 * Checks the decision whether the machine has a usable physical network, made from a list of
 * interface addresses with their name, up flag and loopback flag. Each case is passed as a list of
 * one entry, so a wrong verdict points at a single property of that entry.
 */
#include "tunnel/network_reason.h"

#include <gtest/gtest.h>

using quillon::tunnel::InterfaceAddress;
using quillon::tunnel::physicalInterfacePresent;
namespace ip = boost::asio::ip;

TEST(PhysicalInterfacePresent, OnlyAnUpInterfaceOfTheMachineWithAGlobalAddressCounts) {
  struct Case {
    InterfaceAddress entry;
    bool present;
  } cases[] = {
      {{"eth0", true, false, ip::make_address("198.51.100.2")}, true},
      {{"wlan0", true, false, ip::make_address("192.168.1.5")}, true},  // private ranges count
      {{"eth0", true, false, ip::make_address("2001:db8::5")}, true},
      {{"eth0", false, false, ip::make_address("198.51.100.2")}, false},  // down
      {{"lo", true, true, ip::make_address("127.0.0.1")}, false},
      {{"eth0", true, false, ip::make_address("169.254.3.4")}, false},  // link-local
      {{"eth0", true, false, ip::make_address("fe80::1")}, false},
      {{"eth0", true, false, ip::make_address("0.0.0.0")}, false},
      {{"Quillon", true, false, ip::make_address("172.31.255.1")}, false},  // our own devices
      {{"QuillonWG", true, false, ip::make_address("10.8.0.2")}, false},
      {{"qln-wg", true, false, ip::make_address("10.8.0.2")}, false},
      {{"tun0", true, false, ip::make_address("10.9.0.2")}, false},
      {{"utun3", true, false, ip::make_address("10.9.0.2")}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(physicalInterfacePresent({c.entry}), c.present) << c.entry.name << " " << c.entry.address;
  EXPECT_FALSE(physicalInterfacePresent(std::vector<InterfaceAddress>{}));
  // One good entry is enough wherever it stands: the eth0 that is down comes first and must not
  // end the search before the eth0 that is up.
  EXPECT_TRUE(physicalInterfacePresent({cases[3].entry, cases[0].entry}));
}
