#include "killswitch/filter_guard.h"

#include <string>
#include <utility>

#include "killswitch/guard_rules.h"

namespace quillon::killswitch {
namespace {

struct Opened {
  std::unique_ptr<FilterSession> session;
  SublayerKey sublayer;
};

// A session named `name` with one sublayer of that name holding `rules(layer)` in every layer.
// A failure to open is wrapped in `opening`; any later one closes the session, which takes
// everything added so far with it, and is returned as it is.
template <class Rules>
Result<Opened> openWithRules(Filter& filter, std::string_view name, std::string_view opening, Rules rules) {
  auto opened = filter.openSession(name);
  if (!opened) return Error::wrap(opening, opened.error());
  std::unique_ptr<FilterSession> session = std::move(opened.value());
  auto fail = [&session](const Error& error) -> Result<Opened> {
    (void)session->close();
    return error;
  };
  auto sublayer = session->addSublayer(name, kSublayerWeight);
  if (!sublayer) return fail(sublayer.error());
  for (const Layer layer : kLayers) {
    for (const GuardRule& rule : rules(layer)) {
      auto added = session->addRule(filterRule(rule, layer, *sublayer));
      if (!added) return fail(added.error());
    }
  }
  return Opened{std::move(session), *sublayer};
}

}  // namespace

FilterGuard::FilterGuard(std::unique_ptr<Filter> filter, std::unique_ptr<DeviceLookup> devices,
                         std::uint32_t engineMark, std::unique_ptr<Filter> addressFilter,
                         TunnelAddresses addresses)
    : filter_(std::move(filter)),
      devices_(std::move(devices)),
      engineMark_(engineMark),
      addressFilter_(std::move(addressFilter)),
      addresses_(std::move(addresses)) {}

// The sessions must go before the filters that hold them.
FilterGuard::~FilterGuard() {
  session_.reset();
  addressSession_.reset();
}

Status FilterGuard::platformGuard(bool enable) {
  std::lock_guard hold(lock_);
  if (!enable) return removeLocked();
  if (session_) return dropAdapterPermitsLocked();
  return installLocked();
}

Status FilterGuard::removeLocked() {
  if (!session_) return okStatus();
  Status closed = session_->close();
  session_.reset();
  adapterPermits_.clear();
  return closed;
}

// The base rules stay in force throughout, so dropping the old device's permits never leaves
// a moment unblocked. Permits already deleted leave the list even when a later one fails, so
// that a retry does not stumble over a rule that is gone.
Status FilterGuard::dropAdapterPermitsLocked() {
  std::size_t deleted = 0;
  Status result = okStatus();
  for (const RuleKey key : adapterPermits_) {
    result = session_->deleteRule(key);
    if (!result) break;
    ++deleted;
  }
  adapterPermits_.erase(adapterPermits_.begin(),
                        adapterPermits_.begin() + static_cast<std::ptrdiff_t>(deleted));
  return result;
}

Status FilterGuard::installLocked() {
  auto opened = openWithRules(*filter_, kGuardName, "open Quillon nftables guard",
                              [this](Layer layer) { return baseRules(layer, engineMark_); });
  if (!opened) return opened.error();
  session_ = std::move(opened->session);
  sublayer_ = opened->sublayer;
  return okStatus();
}

Status FilterGuard::platformAfterStart() {
  std::lock_guard hold(lock_);
  if (!session_) return okStatus();
  auto device = devices_->deviceIndex(kTunnelDeviceName);
  if (!device) return Error::wrap("find Quillon adapter", device.error());
  for (const Layer layer : kLayers) {
    auto added = session_->addRule(filterRule(tunnelPermit(layer, *device), layer, sublayer_));
    if (!added) {
      for (const RuleKey key : adapterPermits_) (void)session_->deleteRule(key);
      adapterPermits_.clear();
      return Error::wrap("permit Quillon adapter", added.error());
    }
    adapterPermits_.push_back(*added);
  }
  return okStatus();
}

Status FilterGuard::protectTunnelAddresses() {
  std::lock_guard hold(lock_);
  if (addressSession_) return okStatus();
  if (!addressFilter_) return Error("tunnel address guard not available");
  auto opened = openWithRules(*addressFilter_, kAddressGuardName, "open Quillon tunnel address guard",
                              [this](Layer layer) { return tunnelAddressRules(layer, addresses_); });
  if (!opened) return opened.error();
  addressSession_ = std::move(opened->session);
  return okStatus();
}

bool FilterGuard::installed() {
  std::lock_guard hold(lock_);
  return session_ != nullptr;
}

}  // namespace quillon::killswitch
