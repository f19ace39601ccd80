#pragma once
// The engine's one nftables netlink socket. Tables created with the owner flag belong to this
// socket: only it may change them, and the kernel deletes them when it closes, which it does
// when the process ends in any way. So it stays open for the life of the process.

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"

struct mnl_socket;

namespace quillon::killswitch {

struct NftMessage {
  std::uint16_t type;   // NFT_MSG_*
  std::uint16_t flags;  // NLM_F_* besides NLM_F_ACK, which is always asked for
  std::function<void(nlmsghdr*)> payload;
};

class NftSocket {
 public:
  NftSocket() = default;
  NftSocket(const NftSocket&) = delete;
  NftSocket& operator=(const NftSocket&) = delete;
  ~NftSocket();

  // Opens the socket unless it is open already.
  Status open();
  // Closes the socket; the kernel removes every table it owns.
  void close();
  bool isOpen() const { return socket_ != nullptr; }

  // Sends one message as a transaction of its own and waits for the kernel's answer. With
  // NLM_F_ECHO on a new rule, returns the handle the kernel gave it; otherwise 0. `what` names
  // the step in the error text.
  Result<std::uint64_t> transact(std::string_view what, const NftMessage& message);

 private:
  mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  std::uint32_t seq_ = 0;
};

}  // namespace quillon::killswitch
