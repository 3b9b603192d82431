#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace quorvix {

// Liveness flag of the object that hands callbacks to the core: copies share one
// boolean, and destroying the handle turns it false for every holder.
class QXCallbackObserverHandle {
 public:
  QXCallbackObserverHandle() : mEnabled(std::make_shared<bool>(true)) {}
  QXCallbackObserverHandle(const QXCallbackObserverHandle&) = default;
  QXCallbackObserverHandle& operator=(const QXCallbackObserverHandle&) = default;
  virtual ~QXCallbackObserverHandle();

  std::shared_ptr<bool> mEnabled;
};

// The platform's current network type, asked by the core from any thread.
class QXNetCallback {
 public:
  QXNetCallback(const QXCallbackObserverHandle& owner, std::function<int32_t()> getState);
  virtual ~QXNetCallback() = default;

  // The state function's answer; 2 once the owner is gone.
  virtual int32_t getNetState();
  bool isOwnerAlive() const;

 private:
  std::shared_ptr<bool> mEnabled;
  std::function<int32_t()> mGetState;
};

}  // namespace quorvix
