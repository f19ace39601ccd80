/*
 * Keeps the binding and its released flag under one mutex, so claiming a receipt is a single
 * check-and-set, and turns a claimed record into a POST to the slot's release path.
 */
#include "wireguard/binding.h"

namespace quillon::wireguard {

namespace asio = boost::asio;

void WireGuardBinding::set(const channel::Request& request) {
  std::lock_guard lock(mu_);
  if (request.Clear) {
    binding_ = channel::Request{};
    return;
  }
  // Compared before the old binding is overwritten: reporting version "5" again keeps the flag,
  // while "6" makes a receipt claimable once more.
  if (binding_.Version != request.Version) released_ = false;
  binding_ = request;
}

bool WireGuardBinding::released() {
  std::lock_guard lock(mu_);
  return released_;
}

channel::Request WireGuardBinding::stoppedWireGuardReceipt() {
  std::lock_guard lock(mu_);
  if (released_) return channel::Request{};
  released_ = true;
  return binding_;
}

std::string releasePath(const std::string& slot) { return "/wireguard/" + slot + "/release"; }

asio::awaitable<void> sendStoppedWireGuardReceipt(const wireGuardReleaseSender& sender, channel::Request record) {
  // The empty record of a second claim ends here.
  if (record.Slot.empty() || record.Version.empty() || record.Token.empty()) co_return;
  std::string body = Json{{"version", record.Version}}.dump();
  // A slot outside the relay's path rule is refused there, so nothing is sent for it.
  (void)co_await sender(control::ControlContext::within(kReleaseLimit), releasePath(record.Slot), "POST",
                        std::move(body), record.Token);
}

}  // namespace quillon::wireguard
