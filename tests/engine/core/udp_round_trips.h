#pragma once
// Datagrams through an instance's "proxy" outbound to a UDP echo server: each of `sizes` goes
// out and must come back whole, its boundaries kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/instance.h"
#include "core/stream/pipe.h"
#include "test_support.h"

namespace quillon::core::test {

inline asio::awaitable<bool> udpRoundTrips(InstancePtr instance, std::uint16_t port, std::vector<std::size_t> sizes) {
  auto p = makePipe();
  auto mine = std::make_shared<FramedPackets>(p.near);
  auto theirs = std::make_shared<FramedPackets>(p.far);
  auto outcome = std::make_shared<std::promise<Status>>();
  auto link = Link::ofPackets(theirs, [outcome](const Status& s) { outcome->set_value(s); });
  Context context{"", Destination{Network::udp, "127.0.0.1", port}, nullptr};
  if (!instance->dispatchTo("proxy", context, link)) co_return false;
  auto f = outcome->get_future();
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) co_return false;
  auto established = f.get();
  EXPECT_TRUE(established) << established.error().text();
  if (!established) co_return false;
  for (std::size_t size : sizes) {
    std::vector<unsigned char> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>(i * 7 + size);
    if (co_await mine->writePacket(asio::buffer(out))) co_return false;
    std::vector<unsigned char> back(65536);
    auto r = co_await mine->readPacket(asio::buffer(back));
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.bytes, size);
    if (r.ec || r.bytes != size || !std::equal(out.begin(), out.end(), back.begin())) co_return false;
  }
  mine->close();
  co_return true;
}

}  // namespace quillon::core::test
