#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "src/utils/qxcallgate.h"

namespace quorvix {

// Liveness of the object that hands callbacks to the core: copies share one gate, and destroying
// any of them closes it for every holder. The destruction returns once no call through the gate
// runs (QXCallGate::close), so a callback may use what its owner frees after it.
class QXCallbackObserverHandle {
 public:
  QXCallbackObserverHandle() : mEnabled(std::make_shared<QXCallGate>()) {}
  QXCallbackObserverHandle(const QXCallbackObserverHandle&) = default;
  QXCallbackObserverHandle& operator=(const QXCallbackObserverHandle&) = default;
  virtual ~QXCallbackObserverHandle();

  std::shared_ptr<QXCallGate> mEnabled;
};

// The platform's current network type, asked by the core from any thread.
class QXNetCallback {
 public:
  QXNetCallback(const QXCallbackObserverHandle& owner, std::function<int32_t()> getState);
  virtual ~QXNetCallback() = default;

  // The state function's answer, called while the owner lives and kept from its destruction
  // until it returns; 2 once the owner is gone.
  virtual int32_t getNetState();
  // A glance only: the owner may go right after. getNetState() checks again as it calls.
  bool isOwnerAlive() const;

 private:
  std::shared_ptr<QXCallGate> mEnabled;
  std::function<int32_t()> mGetState;
};

}  // namespace quorvix
