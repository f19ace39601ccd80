#pragma once
// The engine record as the control route sees it, with every answer settable.

#include "control/control_host.h"

namespace quillon::control::testing {

class FakeControlHost final : public ControlHost {
 public:
  bool plain = true;
  bool wireGuardSession = false;
  bool wireGuardAbsent = true;
  bool guardSession = false;
  ControlAddressCache cache;
  AsyncMutex engine;
  AsyncMutex session;
  // Whether the engine lock was held when the state was read.
  bool lockedWhenAsked = false;

  void reset() {
    plain = true;
    wireGuardSession = false;
    wireGuardAbsent = true;
    guardSession = false;
    cache = {};
    lockedWhenAsked = false;
  }

  AsyncMutex& engineLock() override { return engine; }
  bool plainStateLocked() override {
    lockedWhenAsked = !engine.tryLock().has_value();
    return plain;
  }
  ControlAddressCache& addressCacheLocked() override { return cache; }
  AsyncMutex& wireGuardSessionLock() override { return session; }
  bool wireGuardSessionHeldLocked() override { return wireGuardSession; }
  bool wireGuardPlatformAbsent() override { return wireGuardAbsent; }
  bool guardSessionExists() override { return guardSession; }
};

}  // namespace quillon::control::testing
