/*
 * Sends link settings to systemd-resolved over one system bus connection, opened on first use and
 * kept until destruction. Each setter passes call() a function that appends its own arguments;
 * callOnce() builds the message, puts the interface index first, runs that function and sends it.
 * call() repeats this while resolved reports the link as unknown, except for a revert, where a
 * missing link counts as success. Calls block the calling thread, pauses included.
 */
#include "dns/resolved_bus_linux.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace quillon::dns {
namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// A call blocks the engine's control thread: resolved answers these at once or not at all.
constexpr std::uint64_t kCallLimitMicroseconds = 5'000'000;
// The last attempt returns without a pause, so 20 attempts sleep 19 times 50 ms, about 950 ms, on
// top of the calls themselves.
constexpr int kUnknownLinkAttempts = 20;
constexpr auto kUnknownLinkPause = std::chrono::milliseconds(50);

// `code` is a negative errno as sd-bus returns it, hence the sign change. `error` may be null, for
// failures before anything was sent.
Error busError(const std::string& step, int code, const sd_bus_error* error) {
  std::string text = step + ": ";
  text += error && error->message ? error->message : std::strerror(-code);
  return Error(std::move(text));
}

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

class SdResolvedBus final : public ResolvedBus {
 public:
  ~SdResolvedBus() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  bool running() override {
    if (!connect()) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The question goes to the bus daemon, not to resolved, so asking does not start the service
    // through bus activation.
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", kService);
    sd_bus_error_free(&error);
    // sd-bus stores a "b" in an int; a bool here would be overrun.
    int owned = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    sd_bus_message_unref(reply);
    return r >= 0 && owned;
  }

  Status setLinkDns(int index, const std::vector<LinkServer>& servers) override {
    return call("SetLinkDNS", index, [&](sd_bus_message* m) {
      // Once a step fails, `r` stays negative and the remaining steps are skipped, so the first
      // failure is what callOnce() reports. An empty list still sends a valid empty array.
      int r = sd_bus_message_open_container(m, 'a', "(iay)");
      for (const LinkServer& s : servers) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
        if (r >= 0) r = sd_bus_message_append(m, "i", s.family);
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', s.bytes.data(), s.bytes.size());
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
  }

  Status setLinkDomains(int index, const std::vector<LinkDomain>& domains) override {
    return call("SetLinkDomains", index, [&](sd_bus_message* m) {
      int r = sd_bus_message_open_container(m, 'a', "(sb)");
      for (const LinkDomain& d : domains)
        if (r >= 0) r = sd_bus_message_append(m, "(sb)", d.name.c_str(), static_cast<int>(d.routeOnly));
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
  }

  Status setLinkDefaultRoute(int index, bool enable) override {
    return call("SetLinkDefaultRoute", index,
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "b", static_cast<int>(enable)); });
  }

  Status revertLink(int index) override {
    // RevertLink takes only the index, which callOnce() has already appended.
    Status reverted = call("RevertLink", index, [](sd_bus_message*) { return 0; });
    return reverted;
  }

 private:
  bool connect() {
    if (bus_) return true;
    // A failed open leaves `bus_` null, so the next call tries again.
    return sd_bus_open_system(&bus_) >= 0;
  }

  // resolved learns of a new link from the kernel on its own time: a tunnel device made a
  // moment ago may not be known to it yet, so a call on it is tried again for a while.
  template <class Fill>
  Status call(const char* method, int index, Fill fill) {
    const bool revert = std::strcmp(method, "RevertLink") == 0;
    for (int attempt = 1;; ++attempt) {
      bool unknownLink = false;
      // Every attempt builds a fresh message, so `fill` must be repeatable and what it captures
      // must outlive the loop.
      Status done = callOnce(method, index, fill, unknownLink);
      if (!unknownLink || revert || attempt == kUnknownLinkAttempts) return done;
      std::this_thread::sleep_for(kUnknownLinkPause);
    }
  }

  template <class Fill>
  Status callOnce(const char* method, int index, Fill& fill, bool& unknownLink) {
    if (!connect()) return Error(std::string(method) + ": no system bus");
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &raw, kService, kPath, kManager, method);
    Message m(raw);
    if (r >= 0) r = sd_bus_message_append(m.get(), "i", index);
    if (r >= 0) r = fill(m.get());
    if (r < 0) return busError(method, r, nullptr);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = sd_bus_call(bus_, m.get(), kCallLimitMicroseconds, &error, nullptr);
    // A link that is gone has nothing left to revert.
    unknownLink = r < 0 && sd_bus_error_has_name(&error, "org.freedesktop.resolve1.NoSuchLink");
    // busError() copies the message text, so `error` can be freed only after this.
    Status result = r >= 0 || (unknownLink && std::strcmp(method, "RevertLink") == 0)
                        ? okStatus()
                        : Status(busError(method, r, &error));
    sd_bus_error_free(&error);
    return result;
  }

  sd_bus* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<ResolvedBus> systemResolvedBus() { return std::make_unique<SdResolvedBus>(); }

}  // namespace quillon::dns
