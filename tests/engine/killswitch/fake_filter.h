#pragma once
// A filter that keeps its rules in memory, records every call in order and fails on command,
// so the guard's algorithm can be checked step by step.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "killswitch/device_lookup.h"
#include "killswitch/filter.h"

namespace quillon::killswitch::testing {

struct FakeFilterState {
  // Every call in order: "open", "sublayer", "add <name>", "delete <key>", "close".
  std::vector<std::string> calls;
  // Rules in force, by key; cleared when the session closes.
  std::map<std::uint64_t, Rule> rules;
  std::vector<std::pair<std::string, std::uint16_t>> sublayers;  // name, weight
  bool sessionOpen = false;
  int sessionsOpened = 0;

  // The call with this index (into `calls`) fails with failureText.
  std::optional<std::size_t> failAtCall;
  std::string failureText = "injected failure";

  std::uint64_t nextKey = 1;

  // Fails the call being recorded now when it is the one asked for.
  bool record(std::string call) {
    calls.push_back(std::move(call));
    return failAtCall && *failAtCall == calls.size() - 1;
  }
  std::vector<std::string> callsFrom(std::size_t first) const {
    return {calls.begin() + static_cast<std::ptrdiff_t>(first), calls.end()};
  }
};

class FakeSession final : public FilterSession {
 public:
  explicit FakeSession(std::shared_ptr<FakeFilterState> state) : state_(std::move(state)) {}
  ~FakeSession() override {
    if (state_->sessionOpen) (void)close();
  }

  Result<SublayerKey> addSublayer(std::string_view name, std::uint16_t weight) override {
    if (state_->record("sublayer")) return Error(state_->failureText);
    state_->sublayers.emplace_back(std::string(name), weight);
    return SublayerKey{static_cast<std::uint32_t>(state_->sublayers.size())};
  }
  Result<RuleKey> addRule(const Rule& rule) override {
    if (state_->record("add " + rule.name)) return Error(state_->failureText);
    const std::uint64_t key = state_->nextKey++;
    state_->rules.emplace(key, rule);
    return RuleKey{key};
  }
  Status deleteRule(RuleKey key) override {
    if (state_->record("delete " + std::to_string(key.id))) return Error(state_->failureText);
    if (state_->rules.erase(key.id) == 0) return Error("no such rule");
    return okStatus();
  }
  // Like the real filter: nothing stays in force, even when closing reports a failure.
  Status close() override {
    const bool fail = state_->record("close");
    state_->rules.clear();
    state_->sublayers.clear();
    state_->sessionOpen = false;
    if (fail) return Error(state_->failureText);
    return okStatus();
  }

 private:
  std::shared_ptr<FakeFilterState> state_;
};

class FakeFilter final : public Filter {
 public:
  explicit FakeFilter(std::shared_ptr<FakeFilterState> state) : state_(std::move(state)) {}
  Result<std::unique_ptr<FilterSession>> openSession(std::string_view name) override {
    if (state_->record("open " + std::string(name))) return Error(state_->failureText);
    state_->sessionOpen = true;
    ++state_->sessionsOpened;
    return std::unique_ptr<FilterSession>(std::make_unique<FakeSession>(state_));
  }

 private:
  std::shared_ptr<FakeFilterState> state_;
};

struct FakeDevices final : DeviceLookup {
  std::map<std::string, std::uint32_t, std::less<>> devices;
  std::vector<std::string> asked;
  Result<std::uint32_t> deviceIndex(std::string_view name) override {
    asked.emplace_back(name);
    auto found = devices.find(name);
    if (found == devices.end()) return Error("No such device");
    return found->second;
  }
};

}  // namespace quillon::killswitch::testing
