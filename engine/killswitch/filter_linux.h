#pragma once
// Our filtering layer on nftables. A session is an inet table with the owner flag on the one
// netlink socket this filter holds, so the kernel removes it when the process ends however it
// ends. A sublayer is one base chain per layer; a rule is an nftables rule named by its comment.

#include <memory>
#include <string>

#include "killswitch/filter.h"
#include "killswitch/nft_socket_linux.h"

namespace quillon::killswitch {

// The name of the table a session lives in.
inline constexpr const char* kNftTableName = "quillon";

// Sessions it opened must be gone before the filter is destroyed.
class NftFilter final : public Filter {
 public:
  // Sessions live in table `inet <table>`: filters of different tables work side by side.
  explicit NftFilter(std::string table = kNftTableName) : table_(std::move(table)) {}
  Result<std::unique_ptr<FilterSession>> openSession(std::string_view name) override;

 private:
  std::string table_;
  NftSocket socket_;
};

}  // namespace quillon::killswitch
